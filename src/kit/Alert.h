#pragma once

#include <QDialog>
#include <QHash>
#include <QString>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace qm::kit {

// A small alert: a symbol, a bold message, an informative text and buttons.
// Answers are reported by the identity of the button, never by its position;
// buttons stand from right to left in the order they were added, whatever
// the style would do. Every text is plain text, so a name that came from
// another device can never be taken as markup.
//
//   auto* alert = new kit::Alert(parent);
//   alert->setMessageText(...);
//   alert->addButton("deny", tr("Don't Allow"));
//   alert->addButton("allow", tr("Allow"));
//   alert->setDefaultButton("deny");
//   connect(alert, &kit::Alert::answered, ...);
//   alert->open();
class Alert : public QDialog {
  Q_OBJECT
 public:
  explicit Alert(QWidget* parent = nullptr);

  // The symbol shown at the left; none = the application's icon.
  void setSymbol(const QString& name, const QColor& color);
  void setMessageText(const QString& text);
  void setInformativeText(const QString& text);

  // Adds a button that answers `id`. The button's object name is "alert-<id>".
  QPushButton* addButton(const QString& id, const QString& text);
  QPushButton* button(const QString& id) const { return buttons_.value(id); }
  // The button that Return presses (and that has the focus at first).
  void setDefaultButton(const QString& id);
  // The answer given by Escape or by closing the window; "" when none is set.
  void setEscapeButton(const QString& id);
  // Draws the button's text in red: the answer destroys something.
  void setDestructive(const QString& id);

  // The answer that closed the alert, "" before that (or when it was closed
  // without a button and no escape button is set).
  QString answer() const { return answer_; }

  // Closes the alert without an answer: `answered` is not emitted (an alert
  // that the program withdraws, rather than one the user answered).
  void dismiss();

  QLabel* messageLabel() const { return message_; }
  QLabel* informativeLabel() const { return informative_; }

 signals:
  // Once, when the alert closes, with the button's id.
  void answered(const QString& id);

 public slots:
  void reject() override;
  void done(int result) override;

 private:
  void finish(const QString& id);

  QLabel* symbol_;
  QLabel* message_;
  QLabel* informative_;
  QBoxLayout* buttonRow_;
  QHash<QString, QPushButton*> buttons_;
  QString escapeId_;
  QString answer_;
  bool finished_ = false;
};

}  // namespace qm::kit
