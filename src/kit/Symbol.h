#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace qm::kit {

// The program's symbols: a set of monochrome SVG drawings of our own, looked
// up by name ("xmark", "checkmark.circle.fill", "display", ...), drawn in any
// colour. Every window takes its symbols from here, so they look alike
// whatever icon theme the desktop has.

// Whether a drawing of that name exists.
bool hasSymbol(const QString& name);

// The symbol filling a square of `size` × `size` logical pixels, tinted with
// `color`, rendered for `devicePixelRatio`. A name without a drawing gives a
// transparent pixmap of the same size, so layouts keep their place.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio);

// An icon of the symbol tinted with `color`, sharp at every size and scale.
QIcon symbolIcon(const QString& name, const QColor& color);

// A widget that shows one symbol, centred in its rectangle. Its size hint is
// `size` × `size`. An invalid colour follows the palette's window text.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  explicit SymbolView(const QString& name = {}, int size = 16, const QColor& color = {},
                      QWidget* parent = nullptr);

  QString symbol() const { return name_; }
  void setSymbol(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  int symbolSize() const { return size_; }
  void setSymbolSize(int size);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  int size_;
  QColor color_;
};

}  // namespace qm::kit
