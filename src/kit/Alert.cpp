/*
 * A message box that reports the id of the chosen button through answered(). A click, Escape and
 * closing the window all end in finish(), where finished_ lets only the first one count; dismiss()
 * closes without an answer. Add buttons before calling setDefaultButton() or setDestructive(),
 * which look the id up among those present.
 */
#include "kit/Alert.h"

#include "kit/Colors.h"
#include "kit/Fonts.h"
#include "kit/Symbol.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace qm::kit {

namespace {
constexpr int kSymbolSize = 48;
}

Alert::Alert(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Quillomere"));
  setObjectName(QStringLiteral("alert"));

  symbol_ = new QLabel(this);
  symbol_->setFixedSize(kSymbolSize, kSymbolSize);
  symbol_->setAlignment(Qt::AlignCenter);
  const QIcon appIcon = QApplication::windowIcon();
  if (!appIcon.isNull()) symbol_->setPixmap(appIcon.pixmap(kSymbolSize, kSymbolSize));

  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("alert-message"));
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  message_->setFont(textFont(TextStyle::Body, QFont::Bold));
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  informative_ = new QLabel(this);
  informative_->setObjectName(QStringLiteral("alert-informative"));
  informative_->setTextFormat(Qt::PlainText);
  informative_->setWordWrap(true);
  informative_->setFont(textFont(TextStyle::Callout));
  informative_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  informative_->hide();

  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  texts->addWidget(message_);
  texts->addWidget(informative_);
  texts->addStretch(1);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(symbol_, 0, Qt::AlignTop);
  top->addLayout(texts, 1);

  buttonRow_ = new QHBoxLayout;
  buttonRow_->setSpacing(8);
  // Stays item 0 and pushes the buttons to the right; addButton() relies on it when it inserts at
  // 1.
  buttonRow_->addStretch(1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(18);
  outer->addLayout(top);
  outer->addLayout(buttonRow_);
  // The dialog always takes the size its content needs, so it grows with the text. The fixed label
  // widths below give word wrap a width to work with.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  message_->setFixedWidth(320);
  informative_->setFixedWidth(320);
}

void Alert::setSymbol(const QString& name, const QColor& color) {
  symbol_->setPixmap(symbolPixmap(name, kSymbolSize, color, devicePixelRatioF()));
}

void Alert::setMessageText(const QString& text) {
  message_->setText(text);
}

void Alert::setInformativeText(const QString& text) {
  informative_->setText(text);
  informative_->setVisible(!text.isEmpty());
}

// Adding "ok" and then "cancel" gives the row: stretch, cancel, ok.
QPushButton* Alert::addButton(const QString& id, const QString& text) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(QStringLiteral("alert-") + id);
  // Otherwise a focused button in a dialog would take over Return from the default one.
  button->setAutoDefault(false);
  button->setMinimumWidth(88);
  // The first button stands rightmost: insert each new one left of the others.
  buttonRow_->insertWidget(1, button);
  buttons_.insert(id, button);
  connect(button, &QPushButton::clicked, this, [this, id] { finish(id); });
  // Tab order follows the visual order, left to right.
  QWidget* previous = nullptr;
  for (int i = 1; i < buttonRow_->count(); ++i) {
    QWidget* w = buttonRow_->itemAt(i)->widget();
    if (previous && w) setTabOrder(previous, w);
    previous = w;
  }
  return button;
}

void Alert::setDefaultButton(const QString& id) {
  // An unknown id leaves no default button and the focus where it was.
  for (auto it = buttons_.begin(); it != buttons_.end(); ++it) it.value()->setDefault(it.key() == id);
  if (QPushButton* b = buttons_.value(id)) b->setFocus();
}

void Alert::setEscapeButton(const QString& id) {
  escapeId_ = id;
}

void Alert::setDestructive(const QString& id) {
  if (QPushButton* b = buttons_.value(id)) {
    QPalette pal = b->palette();
    pal.setColor(QPalette::ButtonText, color::red());
    b->setPalette(pal);
  }
}

void Alert::reject() {
  finish(escapeId_);
}

void Alert::done(int result) {
  // Closing through the window manager or QDialog's own paths: the escape answer.
  if (!finished_) {
    finish(escapeId_);
    return;
  }
  // Reached only after an answer or dismiss(). finish() calls QDialog::done() by its full name, so
  // it does not come back through this override.
  QDialog::done(result);
}

void Alert::dismiss() {
  if (finished_) return;
  finished_ = true;
  QDialog::done(QDialog::Rejected);
}

void Alert::finish(const QString& id) {
  if (finished_) return;
  // Set before closing, so a nested call returns at once. Listeners hear the answer last, with the
  // dialog closed and answer_ stored. With "cancel" as escape id, "cancel" or an empty id gives
  // Rejected and "delete" gives Accepted.
  finished_ = true;
  answer_ = id;
  QDialog::done(id.isEmpty() || id == escapeId_ ? QDialog::Rejected : QDialog::Accepted);
  emit answered(id);
}

}  // namespace qm::kit
