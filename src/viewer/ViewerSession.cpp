/*
 * Turns what the peer link and its data channels report into callbacks on the main thread, and
 * sends input and requests the other way. Bytes go from observe() to receive(), which decodes them
 * on the reporting thread and passes the kinds it handles to onMain(). Outgoing messages meet in
 * sendOn(), except clipboard text, whose size is checked first. Viewport and retina requests made
 * before the control channel is open wait in two slots that flushPending() empties. Posted hops
 * test the detached flag as they run, so detach() also silences work already queued.
 */
#include "viewer/ViewerSession.h"

#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Overloaded.h"
#include "core/StageTrace.h"

#include <cmath>

namespace qm {

namespace {

// A missing value, NaN or infinity fails; with the limit at 2.0, -2.0 passes and 2.1 does not.
bool believable(const std::optional<double>& v) {
  return v && std::isfinite(*v) && std::fabs(*v) <= TextFocus::kMaxMagnitude;
}

bool isMove(const InputEvent& event) {
  return event.as<InputEvent::MoveTo>() || event.as<InputEvent::MoveBy>();
}

}  // namespace

TextFocus TextFocus::fromMessage(const ControlMessage::TextFocus& m) {
  TextFocus focus;
  focus.active = m.active;
  // One bad value discards the whole rectangle but not the focus flag: x 0.5, y 0.4, width 0.2 and
  // height 3 leave active as sent and rect empty.
  if (believable(m.x) && believable(m.y) && believable(m.width) && believable(m.height)) {
    focus.rect = Rect{*m.x, *m.y, *m.width, *m.height};
  }
  return focus;
}

std::shared_ptr<ViewerSession> ViewerSession::create(std::shared_ptr<PeerLink> link, Post post) {
  std::shared_ptr<ViewerSession> session(new ViewerSession(std::move(link), std::move(post)));
  // install() uses weak_from_this(), which is empty until a shared_ptr owns the session, so it
  // cannot run in the constructor.
  session->install();
  return session;
}

ViewerSession::ViewerSession(std::shared_ptr<PeerLink> link, Post post)
    : link_(std::move(link)),
      post_(post ? std::move(post) : Post([](std::function<void()> fn) { postToMain(std::move(fn)); })) {}

ViewerSession::~ViewerSession() = default;

void ViewerSession::install() {
  // Weak, because the session owns the link and the link stores these callbacks: a strong pointer
  // would form a cycle that keeps both alive.
  std::weak_ptr<ViewerSession> weak = weak_from_this();
  link_->setOnRemoteVideoTrack([weak](std::shared_ptr<RemoteVideoTrack> track) {
    if (auto self = weak.lock()) {
      self->onMain(
          [track](ViewerSession& s) {
            if (s.onVideoTrack) s.onVideoTrack(track);
          },
          false);
    }
  });
  link_->setOnConnectionState([weak](PeerConnectionState state) {
    if (auto self = weak.lock()) {
      self->onMain(
          [state](ViewerSession& s) {
            if (s.onState) s.onState(state);
          },
          false);
    }
  });
  link_->setOnDataChannel([weak](std::shared_ptr<DataChannel> channel) {
    auto self = weak.lock();
    if (!self || !channel) return;
    // Observe at once, on this thread, so that no message sent right after
    // the announcement is missed.
    self->observe(channel);
    self->onMain([channel](ViewerSession& s) { s.channelOpened(channel); }, false);
  });
}

// A strong hop keeps the session alive until it has run, so a decoded message is still delivered
// if the last outside reference goes first; a weak hop is dropped in that case. Both read
// detached_ when they run, not when they are posted, which keeps that field on the main thread.
void ViewerSession::onMain(std::function<void(ViewerSession&)> fn, bool strong) {
  if (strong) {
    post_([self = shared_from_this(), fn = std::move(fn)] {
      if (!self->detached_) fn(*self);
    });
    return;
  }
  post_([weak = weak_from_this(), fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && !self->detached_) fn(*self);
  });
}

void ViewerSession::observe(const std::shared_ptr<DataChannel>& channel) {
  std::weak_ptr<ViewerSession> weak = weak_from_this();
  channel->setOnMessage([weak](const QByteArray& data, bool) {
    if (auto self = weak.lock()) self->receive(data);
  });
  // Read once here so that the state callback captures a flag and not the channel, which would
  // otherwise hold itself alive.
  const bool isControl = channel->label() == QLatin1String(kControlLabel);
  channel->setOnStateChange([weak, isControl](DataChannel::State state) {
    if (!isControl || state != DataChannel::State::Open) return;
    if (auto self = weak.lock()) self->onMain([](ViewerSession& s) { s.flushPending(); }, true);
  });
}

void ViewerSession::receive(const QByteArray& bytes) {
  if (bytes.size() > kMaxControlMessageBytes) return;  // dropped unread
  std::optional<ControlMessage> decoded = ControlMessage::decode(bytes);
  if (!decoded) return;
  std::visit(Overloaded{
                 [&](const ControlMessage::Clipboard& m) {
                   // Counted in UTF-8 bytes, not in QString's 16-bit units: a euro sign is one
                   // unit but three bytes.
                   if (m.text.toUtf8().size() > kMaxClipboardBytes) return;
                   onMain(
                       [text = m.text](ViewerSession& s) {
                         if (s.onClipboard) s.onClipboard(text);
                       },
                       true);
                 },
                 [&](const ControlMessage::Displays& m) {
                   // The list is refused whole, not shortened, and the desktop actions that came
                   // with it are withheld too.
                   if (m.displays.size() > kMaxDisplays) {
                     log::viewer(QStringLiteral("display list refused: %1 displays, more than %2")
                                     .arg(m.displays.size())
                                     .arg(kMaxDisplays));
                     return;
                   }
                   onMain(
                       [m](ViewerSession& s) {
                         if (s.onDesktopActions) s.onDesktopActions(m.desktopActions);
                         if (s.onDisplays) s.onDisplays(m.displays, m.current);
                       },
                       true);
                 },
                 [&](const ControlMessage::Cursor& m) {
                   onMain(
                       [m](ViewerSession& s) {
                         if (s.onCursor) s.onCursor(m.x, m.y);
                       },
                       true);
                 },
                 [&](const ControlMessage::TextFocus& m) {
                   onMain(
                       [focus = TextFocus::fromMessage(m)](ViewerSession& s) {
                         if (s.onTextFocus) s.onTextFocus(focus);
                       },
                       true);
                 },
                 [&](const ControlMessage::CaptureBlocked&) {
                   onMain(
                       [](ViewerSession& s) {
                         if (s.onCaptureBlocked) s.onCaptureBlocked();
                       },
                       true);
                 },
                 [&](const ControlMessage::CaptureResumed&) {
                   onMain(
                       [](ViewerSession& s) {
                         if (s.onCaptureResumed) s.onCaptureResumed();
                       },
                       true);
                 },
                 // The viewer's own requests mean nothing coming from the host.
                 [](const auto&) {},
             },
             decoded->value);
}

bool ViewerSession::sendOn(const std::shared_ptr<DataChannel>& channel, const ControlMessage& message) {
  if (!channel || !channel->isOpen()) return false;
  // Only non-finite numbers fail to encode; such a message is not sent.
  std::optional<QByteArray> bytes = message.encode();
  if (!bytes) return false;
  return channel->send(*bytes);
}

void ViewerSession::send(const InputEvent& event) {
  const ControlMessage message = ControlMessage::Input{event};
  if (isMove(event) && motion_ && motion_->isOpen()) {
    sendOn(motion_, message);
    return;
  }
  sendOn(control_, message);
  if (std::holds_alternative<InputEvent::Key>(event.value)) stageTrace::mark(stageTrace::kInputSent);
}

void ViewerSession::send(const ControlMessage& message) {
  if (control_ && control_->isOpen()) {
    sendOn(control_, message);
    return;
  }
  // Each kind has one slot, so a later request replaces the earlier one: viewports of 1280x720 and
  // then 2560x1440 before the channel opens send only the second.
  if (message.as<ControlMessage::Viewport>()) {
    pendingViewport_ = message;
  } else if (message.as<ControlMessage::Retina>()) {
    pendingRetina_ = message;
  }
}

bool ViewerSession::sendNow(const ControlMessage& message) {
  return sendOn(control_, message);
}

ViewerSession::Paste ViewerSession::sendClipboard(const QString& text) {
  // Tested before the sizes, so a text that is too large still gives notSent while the channel is
  // closed.
  if (!control_ || !control_->isOpen()) return Paste::notSent;
  if (text.toUtf8().size() > kMaxClipboardBytes) return Paste::tooLarge;
  const std::optional<QByteArray> bytes = ControlMessage(ControlMessage::Clipboard{text}).encode();
  // The limit on the text does not bound the encoded message, since escapes lengthen it. A failed
  // encoding also counts as tooLarge.
  if (!bytes || bytes->size() > DataChannel::kMaxMessageSize) return Paste::tooLarge;
  return control_->send(*bytes) ? Paste::sent : Paste::notSent;
}

void ViewerSession::flushPending() {
  // Both slots are emptied before sending because send() fills them again if the channel is not
  // open; clearing them afterwards would lose those requests.
  std::optional<ControlMessage> viewport = std::exchange(pendingViewport_, std::nullopt);
  std::optional<ControlMessage> retina = std::exchange(pendingRetina_, std::nullopt);
  if (viewport) send(*viewport);
  if (retina) send(*retina);
}

void ViewerSession::channelOpened(std::shared_ptr<DataChannel> channel) {
  if (detached_ || !channel) return;
  const QString label = channel->label();
  if (label == QLatin1String(kControlLabel)) {
    control_ = channel;
    // A channel that is already open may report no later change to Open, and a flush that ran
    // before control_ was set only put the requests back, so they are sent here.
    if (control_->isOpen()) flushPending();
  } else if (label == QLatin1String(kMotionLabel)) {
    motion_ = channel;
  } else {
    others_.push_back(std::move(channel));
    return;
  }
  // The two labels can arrive in either order; whichever comes second finds both fields set.
  // Channels with other labels have returned above.
  if (control_ && motion_) {
    link_->startStatsLog([](const QString& line) { log::viewer(line); });
    if (onChannelsReady) onChannelsReady();
  }
}

void ViewerSession::collectStats(std::function<void(const LinkStats&)> done) {
  if (detached_ || !done) return;
  std::weak_ptr<ViewerSession> weak = weak_from_this();
  link_->collectStats([weak, done = std::move(done)](const LinkStats& stats) {
    // The sample is dropped and done stays uncalled if the session is gone or detached by the time
    // it arrives.
    if (auto self = weak.lock()) self->onMain([done, stats](ViewerSession&) { done(stats); }, false);
  });
}

void ViewerSession::detach() {
  if (detached_) return;
  // Set first: clearing the callbacks below cannot recall hops already posted, but those hops read
  // this flag and do nothing.
  detached_ = true;
  link_->setOnRemoteVideoTrack(nullptr);
  link_->setOnConnectionState(nullptr);
  link_->setOnDataChannel(nullptr);
  auto quiet = [](const std::shared_ptr<DataChannel>& channel) {
    if (!channel) return;
    channel->setOnMessage(nullptr);
    channel->setOnStateChange(nullptr);
  };
  quiet(control_);
  quiet(motion_);
  for (const auto& channel : others_) quiet(channel);
  onVideoTrack = nullptr;
  onDisplays = nullptr;
  onDesktopActions = nullptr;
  onCursor = nullptr;
  onClipboard = nullptr;
  onCaptureBlocked = nullptr;
  onCaptureResumed = nullptr;
  onTextFocus = nullptr;
  onState = nullptr;
  onChannelsReady = nullptr;
}

}  // namespace qm
