/*
 * Lays out a fixed-width dialog once, then shows whatever its model holds. Typing and the Pair
 * button call into the model; when the model emits changed(), render() copies the text, the button
 * state and the two optional lines back to the widgets. A new visible value therefore belongs in
 * the model and in render(). The model's paired() signal accepts the dialog.
 */
#include "viewer/ui/PairSheet.h"

#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qm {

namespace {
constexpr int kWidth = 360;
constexpr int kPadding = 20;
constexpr int kTextWidth = kWidth - 2 * kPadding;
}  // namespace

PairSheet::PairSheet(ViewerService& viewer, QWidget* parent) : QDialog(parent), model_(viewer) {
  setObjectName(QStringLiteral("pair-sheet"));
  setWindowTitle(QStringLiteral("Quillomere"));
  setWindowModality(Qt::WindowModal);

  using kit::TextStyle;
  QLabel* title =
      kit::label(tr("Add a Computer"), kit::textFont(TextStyle::Title3, QFont::DemiBold), false, false, this);
  QLabel* explanation =
      kit::label(tr("Type the code shown under the Quillomere icon in the tray on that computer."),
                 kit::textFont(TextStyle::Body), true, true, this);
  // Wrapped text has no natural width, so the labels are pinned to 360 - 2 * 20 = 320 pixels, and
  // showing or hiding a line changes only the sheet's height.
  explanation->setFixedWidth(kTextWidth);

  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("pair-code"));
  field_->setPlaceholderText(QStringLiteral("XXXX-XXXX-XXXX"));
  field_->setFont(kit::monospacedFont(TextStyle::Title3));
  field_->setFixedWidth(kTextWidth);
  field_->setAccessibleName(tr("Pairing code"));
  field_->installEventFilter(this);

  message_ = kit::label({}, kit::textFont(TextStyle::Callout), false, true, this);
  kit::setTextColor(message_, kit::color::red());
  message_->setObjectName(QStringLiteral("pair-message"));
  message_->setFixedWidth(kTextWidth);

  waiting_ = kit::label(tr("Waiting for approval on the computer, or on the device that gave you the code."),
                        kit::textFont(TextStyle::Callout), true, true, this);
  waiting_->setObjectName(QStringLiteral("pair-waiting"));
  waiting_->setFixedWidth(kTextWidth);

  QLabel* hint = kit::label(tr("Not near that computer? On a device already paired with it, open Quillomere, "
                               "right-click the computer and choose Add Another Device."),
                            kit::textFont(TextStyle::Caption), true, true, this);
  hint->setFixedWidth(kTextWidth);

  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("pair-cancel"));
  // In a QDialog, an auto-default button becomes the default while it has the focus; turned off
  // here, Return still means Pair after tabbing to Cancel.
  cancel_->setAutoDefault(false);
  pair_ = new QPushButton(tr("Pair"), this);
  pair_->setObjectName(QStringLiteral("pair-button"));
  pair_->setDefault(true);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(pair_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(12);
  layout->addWidget(title);
  layout->addWidget(explanation);
  layout->addWidget(field_);
  layout->addWidget(message_);
  layout->addWidget(waiting_);
  layout->addWidget(hint);
  layout->addLayout(buttons);
  // The sheet grows and shrinks as the message and waiting lines come and go.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // textEdited comes from the user's edits, not from setText(), so the write in render() does not
  // call back into the model.
  connect(field_, &QLineEdit::textEdited, &model_, &PairSheetModel::setCode);
  connect(pair_, &QPushButton::clicked, &model_, &PairSheetModel::pair);
  connect(cancel_, &QPushButton::clicked, this, &PairSheet::reject);
  connect(&model_, &PairSheetModel::changed, this, &PairSheet::render);
  connect(&model_, &PairSheetModel::paired, this, &PairSheet::accept);

  field_->setFocus();
  // No changed() has been emitted yet: this first call hides the empty message line and sets the
  // button before the sheet appears.
  render();
}

void PairSheet::render() {
  // setText() moves the cursor to the end, so it is skipped while the field already holds the
  // model's text; otherwise typing in the middle of a code would lose its place.
  if (field_->text() != model_.code()) field_->setText(model_.code());
  pair_->setEnabled(model_.canPair());
  message_->setText(model_.message().value_or(QString()));
  message_->setVisible(model_.message().has_value());
  waiting_->setVisible(model_.waitingForApproval());
}

bool PairSheet::eventFilter(QObject* watched, QEvent* event) {
  // Return in the field tries whatever is typed, and is used up there, so
  // that the dialog does not press the default button for the same key.
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    // Key_Return is the main key, Key_Enter the keypad's. canPair() is not asked; pair() itself
    // ignores a call while an attempt runs.
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      model_.pair();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace qm
