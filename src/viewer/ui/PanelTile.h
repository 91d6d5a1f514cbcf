#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

namespace qm {

namespace kit {
class Switch;
class SymbolView;
}  // namespace kit

// A tile of the session panel: a symbol over a short title on a faint
// rounded fill, the whole tile clickable. The title takes at most two lines
// (three with large text), shrinking to 70 % of its size before it is cut.
class PanelTile : public QAbstractButton {
  Q_OBJECT
 public:
  PanelTile(const QString& symbol, const QString& title, bool highlighted, bool largeText,
            QWidget* parent = nullptr);

  QString symbol() const { return symbol_; }
  bool highlighted() const { return highlighted_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The title's font and lines for a text area `width` wide.
  struct TitleLayout {
    QFont font;
    QStringList lines;
  };
  TitleLayout layoutTitle(int width) const;

  QString symbol_;
  bool highlighted_;
  int maxLines_;
};

// A switch row of the session panel: a symbol, a title over a wrapping
// detail, and a switch. A user's flip is reported through `toggled`; the
// owner then says with setOn() what the switch shows.
class PanelToggle : public QWidget {
  Q_OBJECT
 public:
  PanelToggle(const QString& symbol, const QString& title, const QString& detail, QWidget* parent = nullptr);

  bool isOn() const;
  void setOn(bool on);
  kit::Switch* switchButton() const { return switch_; }

 Q_SIGNALS:
  // The user asks for `on`.
  void toggled(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refreshSymbol();

  kit::SymbolView* symbol_;
  kit::Switch* switch_;
};

}  // namespace qm
