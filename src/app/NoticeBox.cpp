/*
 * Builds an orange notice box with a symbol, a title, a body and an optional action button, plus
 * two variants of it. Text goes in through setText, which also decides whether the button shows; a
 * press comes out as actionPressed. The key store variant derives text, button and visibility from
 * the key store's state on each render, while the session variant sets its text once.
 */
#include "app/NoticeBox.h"

#include "app/Controls.h"
#include "kit/Colors.h"
#include "kit/Fonts.h"
#include "kit/Symbol.h"

#include <QBoxLayout>

namespace qm {

NoticeBox::NoticeBox(const QString& id, const QString& symbol, QWidget* parent) : kit::RoundedPanel(parent) {
  setObjectName(id);
  setRadius(8);
  setFill(kit::color::withAlpha(kit::color::orange(), 0.12));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(10, 10, 10, 10);
  stack->setSpacing(6);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(4);
  const QFont font = kit::textFont(kit::TextStyle::Subheadline, QFont::Medium);
  heading->addWidget(new kit::SymbolView(symbol, QFontMetrics(font).height(), kit::color::orange()), 0,
                     Qt::AlignTop);
  title_ = controls::label({}, font, false, true);
  title_->setObjectName(id + QStringLiteral("-title"));
  controls::setTextColor(title_, kit::color::orange());
  heading->addWidget(title_, 1);
  stack->addLayout(heading);
  body_ = controls::label({}, kit::textFont(kit::TextStyle::Caption), true, true);
  body_->setObjectName(id + QStringLiteral("-text"));
  stack->addWidget(body_);
  button_ = controls::button({}, controls::Size::Small);
  button_->setObjectName(id + QStringLiteral("-action"));
  connect(button_, &QPushButton::clicked, this, &NoticeBox::actionPressed);
  stack->addWidget(button_, 0, Qt::AlignLeft);
  // Hidden until setText brings an action to put on it.
  button_->hide();
}

KeyStoreNotice::KeyStoreNotice(const QString& id, KeyStoreStatus* keys, QWidget* parent)
    : NoticeBox(id, QStringLiteral("lock.shield"), parent), keys_(keys) {
  connect(this, &NoticeBox::actionPressed, this, [this] {
    if (keys_) keys_->unlock();
  });
  render();
}

void KeyStoreNotice::render() {
  // Without a key store the state counts as Ready.
  const panel::KeyNotice notice = panel::keyNotice(keys_ ? keys_->state() : KeyStoreState::Ready);
  setText(panel::keyNoticeText(notice));
  // The keyring's own prompt is up: pressing again would only queue another.
  button()->setEnabled(!(keys_ && keys_->prompting()));
  // isVisibleTo tells whether the box would show once its parent does, so the comparison also
  // works while the whole window is hidden; isVisible would be false then.
  if (isVisibleTo(parentWidget()) != (notice != panel::KeyNotice::None))
    setVisible(notice != panel::KeyNotice::None);
}

SessionNotice::SessionNotice(const QString& id, QWidget* parent)
    : NoticeBox(id, QStringLiteral("exclamationmark.triangle.fill"), parent) {
  setText(panel::sessionNoticeText());
}

void NoticeBox::setText(const panel::NoticeText& text) {
  if (text == shown_) return;
  shown_ = text;
  title_->setText(text.title);
  body_->setText(text.body);
  button_->setText(text.action);
  // An empty action hides the button again, so one box can change between notices with and without
  // an action.
  button_->setVisible(!text.action.isEmpty());
}

}  // namespace qm
