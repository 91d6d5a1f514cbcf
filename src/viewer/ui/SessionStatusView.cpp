/*
 * Lays a shade with centred text over its parent, and shows buttons under the text when told to.
 * State comes in through apply(), which updates the label, buttons, mouse handling and Return keys
 * before it lays out and shows the view. Clicks and Return keys leave through the `onClose` and
 * `onReconnect` callbacks, which may be unset.
 */
#include "viewer/ui/SessionStatusView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>

namespace qm {
namespace {
constexpr int kTextPixels = 15;
constexpr int kTextWidth = 420;
constexpr int kSideMargin = 24;
constexpr int kSpacing = 14;
}  // namespace

QLabel* overlayLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  QFont font = label->font();
  font.setPixelSize(kTextPixels);
  font.setWeight(QFont::Medium);
  label->setFont(font);
  QPalette white = label->palette();
  white.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(white);
  return label;
}

SessionStatusView::SessionStatusView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("status-overlay"));
  // The ended text comes from the service as it is: never markup.
  label_ = overlayLabel(this);
  label_->setObjectName(QStringLiteral("status-text"));

  buttons_ = new QWidget(this);
  close_ = new QPushButton(tr("Close"), buttons_);
  close_->setObjectName(QStringLiteral("close-button"));
  reconnect_ = new QPushButton(tr("Reconnect"), buttons_);
  reconnect_->setObjectName(QStringLiteral("reconnect-button"));
  // Reached with Tab; a click leaves the keyboard with the remote screen.
  close_->setFocusPolicy(Qt::TabFocus);
  reconnect_->setFocusPolicy(Qt::TabFocus);
  reconnect_->setDefault(true);  // drawn as the one Return presses
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(close_);
  row->addWidget(reconnect_);
  connect(close_, &QPushButton::clicked, this, &SessionStatusView::closeTapped);
  connect(reconnect_, &QPushButton::clicked, this, &SessionStatusView::reconnectTapped);

  // Qt tells the main Return key from the keypad's Enter, so each has its own shortcut. Window
  // context lets them fire while another widget of the window has the focus; they stay disabled
  // until apply() gets a status with `reconnect`.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setEnabled(false);
    connect(shortcut, &QShortcut::activated, this, &SessionStatusView::reconnectTapped);
    returnKeys_.append(shortcut);
  }

  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
}

QString SessionStatusView::text() const {
  return label_->text();
}

void SessionStatusView::apply(const SessionStatus& status) {
  if (status.text) label_->setText(*status.text);
  // With `buttons` unset, `reconnect` does not change which buttons show either.
  if (status.buttons) {
    reconnect_->setVisible(status.reconnect);
    buttons_->setVisible(*status.buttons);
  }
  ended_ = status.ended;
  setAttribute(Qt::WA_TransparentForMouseEvents, !ended_);
  for (QShortcut* s : returnKeys_) s->setEnabled(status.reconnect);
  // Comes after the text and buttons are set, since both decide the block's height.
  layoutContent();
  setVisible(status.visible);
}

void SessionStatusView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layoutContent();
}

void SessionStatusView::layoutContent() {
  // The text wraps at kTextWidth (less where the window is narrower), the
  // buttons sit under it, and both are centred as one block.
  const int width = std::max(1, std::min(kTextWidth, this->width() - 2 * kSideMargin));
  const int textHeight = label_->heightForWidth(width);
  // apply() lays out while the view may still be hidden, when isVisible() would be false for the
  // buttons; isVisibleTo() tells whether they will show along with the view.
  const QSize buttons = buttons_->isVisibleTo(this) ? buttons_->sizeHint() : QSize();
  const int total = textHeight + (buttons.isEmpty() ? 0 : kSpacing + buttons.height());
  // In a view 720 high, text of 20 and buttons of 32 make 20 + 14 + 32 = 66, so the text starts at
  // 327 and the buttons at 361.
  const int top = (height() - total) / 2;
  label_->setGeometry((this->width() - width) / 2, top, width, textHeight);
  if (!buttons.isEmpty())
    buttons_->setGeometry((this->width() - buttons.width()) / 2, top + textHeight + kSpacing, buttons.width(),
                          buttons.height());
}

void SessionStatusView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, kOverlayShade));
}

void SessionStatusView::reconnectTapped() {
  if (onReconnect) onReconnect();
}

void SessionStatusView::closeTapped() {
  if (onClose) onClose();
}

}  // namespace qm
