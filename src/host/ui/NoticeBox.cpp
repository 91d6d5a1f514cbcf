/*
 * Builds a tinted warning box and two ready-made kinds of it. The base constructor creates empty
 * labels and a hidden button, setText() fills them, and a click is passed on as actionPressed.
 * KeyStoreNotice::render() reads the key store and the host afresh, then sets the texts, the
 * button and the box's visibility; nothing here listens for their changes, so it has to be called
 * after each one. SessionNotice sets its fixed texts once.
 */
#include "host/ui/NoticeBox.h"

#include "host/HostService.h"

#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/Symbol.h"

#include <QBoxLayout>

namespace qm {

NoticeBox::NoticeBox(const QString& id, const QString& symbol, Size size, QWidget* parent)
    : kit::RoundedPanel(parent) {
  const bool compact = size == Size::Compact;
  setObjectName(id);
  setRadius(8);
  setFill(kit::color::withAlpha(kit::color::orange(), 0.12));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(compact ? 10 : 14, compact ? 10 : 12, compact ? 10 : 14, compact ? 10 : 12);
  stack->setSpacing(compact ? 6 : 8);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(4);
  const QFont font =
      kit::textFont(compact ? kit::TextStyle::Subheadline : kit::TextStyle::Headline, QFont::Medium);
  heading->addWidget(new kit::SymbolView(symbol, QFontMetrics(font).height(), kit::color::orange()), 0,
                     Qt::AlignTop);
  title_ = kit::label({}, font, false, true);
  title_->setObjectName(id + QStringLiteral("-title"));
  kit::setTextColor(title_, kit::color::orange());
  heading->addWidget(title_, 1);
  stack->addLayout(heading);
  body_ =
      kit::label({}, kit::textFont(compact ? kit::TextStyle::Caption : kit::TextStyle::Callout), true, true);
  body_->setObjectName(id + QStringLiteral("-text"));
  stack->addWidget(body_);
  button_ = kit::button({}, compact ? kit::ControlSize::Small : kit::ControlSize::Regular);
  button_->setObjectName(id + QStringLiteral("-action"));
  connect(button_, &QPushButton::clicked, this, &NoticeBox::actionPressed);
  stack->addWidget(button_, 0, Qt::AlignLeft);
  // setText() returns early when given empty texts on a new box, so the button must start hidden
  // here.
  button_->hide();
}

KeyStoreNotice::KeyStoreNotice(const QString& id, KeyStoreStatus* keys, const HostService& host, Size size,
                               QWidget* parent)
    : NoticeBox(id, QStringLiteral("lock.shield"), size, parent), keys_(keys), host_(host) {
  connect(this, &NoticeBox::actionPressed, this, [this] {
    if (keys_) keys_->unlock();
  });
  // Gives the box its texts and visibility from the start, before any outside call to render().
  render();
}

void KeyStoreNotice::render() {
  const panel::KeyNotice notice = panel::keyNotice(keys_ ? keys_->state() : KeyStoreState::Ready,
                                                   host_.identityTemporary(), host_.identityStored());
  setText(panel::keyNoticeText(notice));
  // The keyring's own prompt is up: pressing again would only queue another.
  button()->setEnabled(!(keys_ && keys_->prompting()));
  // isVisibleTo() tells whether the box would show if its parent did, so the comparison also holds
  // while the panel is closed, when isVisible() would be false. setVisible() is called only on a
  // real change.
  if (isVisibleTo(parentWidget()) != (notice != panel::KeyNotice::None))
    setVisible(notice != panel::KeyNotice::None);
}

SessionNotice::SessionNotice(const QString& id, Size size, QWidget* parent)
    : NoticeBox(id, QStringLiteral("exclamationmark.triangle.fill"), size, parent) {
  setText(panel::sessionNoticeText());
}

void NoticeBox::setText(const panel::NoticeText& text) {
  // Repeated render() calls with unchanged texts stop here and leave the labels and the layout
  // alone.
  if (text == shown_) return;
  shown_ = text;
  title_->setText(text.title);
  body_->setText(text.body);
  button_->setText(text.action);
  button_->setVisible(!text.action.isEmpty());
}

}  // namespace qm
