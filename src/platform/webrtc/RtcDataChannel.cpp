/*
 * Wraps a data channel of the stack so that callers deal in Qt types and the port's own states.
 * Calls go straight to the channel; events come back through the observer, which passes them to
 * deliver or stateChanged if the wrapper still exists. Those two run the handler set by the
 * application on the thread the event came in on.
 */
#include "platform/webrtc/RtcDataChannel.h"

#include <rtc_base/thread.h>

namespace qm {

class RtcDataChannel::Observer final : public webrtc::DataChannelObserver {
 public:
  explicit Observer(std::weak_ptr<RtcDataChannel> owner) : owner_(std::move(owner)) {}
  void OnStateChange() override {
    if (auto owner = owner_.lock()) owner->stateChanged();
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The strong reference keeps the wrapper alive during the callback. It may turn out to be the
    // last one, and then the destructor runs inside this call.
    auto owner = owner_.lock();
    if (!owner) return;
    owner->deliver(QByteArray(buffer.data.cdata<char>(), qsizetype(buffer.size())), buffer.binary);
  }

 private:
  std::weak_ptr<RtcDataChannel> owner_;
};

std::shared_ptr<RtcDataChannel> RtcDataChannel::wrap(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  if (!channel) return nullptr;
  // The observer needs a weak reference to the wrapper, which exists only once a shared_ptr owns
  // it, so registration cannot move into the constructor.
  std::shared_ptr<RtcDataChannel> wrapper(new RtcDataChannel(std::move(channel)));
  // Registered at once: messages that arrived earlier are held by the stack
  // until an observer exists, and are delivered to this one.
  wrapper->observer_ = std::make_unique<Observer>(wrapper);
  wrapper->channel_->RegisterObserver(wrapper->observer_.get());
  return wrapper;
}

RtcDataChannel::RtcDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : channel_(std::move(channel)), label_(QString::fromStdString(channel_->label())) {}

RtcDataChannel::~RtcDataChannel() {
  // After this returns the stack calls the observer no more.
  channel_->UnregisterObserver();
  // The stack may be inside one of its own calls when this runs on its
  // signaling thread: let it finish before the last reference goes.
  rtc::Thread* signaling = rtcSignalingThread();
  // On this thread the destructor may be running beneath a method of the observer itself, so
  // channel and observer are moved into a task that runs after the current one. The RtcLiveObject
  // it carries keeps the live count above zero until then, so shutdownPeerConnectionFactory does
  // not stop the threads first.
  if (signaling && signaling->IsCurrent()) {
    signaling->PostTask(
        [channel = std::move(channel_), observer = std::move(observer_), live = RtcLiveObject()]() mutable {
          channel = nullptr;
          observer.reset();
        });
  }
}

QString RtcDataChannel::label() const { return label_; }

DataChannel::State RtcDataChannel::state() const {
  switch (channel_->state()) {
    case webrtc::DataChannelInterface::kConnecting:
      return State::Connecting;
    case webrtc::DataChannelInterface::kOpen:
      return State::Open;
    case webrtc::DataChannelInterface::kClosing:
      return State::Closing;
    case webrtc::DataChannelInterface::kClosed:
      break;
  }
  return State::Closed;
}

bool RtcDataChannel::send(const QByteArray& bytes) {
  // A message of exactly kMaxMessageSize still passes. What is sent is always marked binary.
  if (bytes.size() > kMaxMessageSize) return false;
  if (channel_->state() != webrtc::DataChannelInterface::kOpen) return false;
  rtc::CopyOnWriteBuffer data(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
  return channel_->Send(webrtc::DataBuffer(data, true));
}

quint64 RtcDataChannel::bufferedAmount() const { return channel_->buffered_amount(); }

void RtcDataChannel::setOnMessage(std::function<void(const QByteArray&, bool)> callback) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(callback);
}

void RtcDataChannel::setOnStateChange(std::function<void(State)> callback) {
  std::lock_guard lock(mutex_);
  onStateChange_ = std::move(callback);
}

void RtcDataChannel::close() { channel_->Close(); }

bool RtcDataChannel::ordered() const { return channel_->ordered(); }

std::optional<int> RtcDataChannel::maxRetransmits() const {
  auto value = channel_->maxRetransmitsOpt();
  return value ? std::optional<int>(*value) : std::nullopt;
}

// The handler is copied under the lock and called without it, so it may itself call setOnMessage
// without deadlocking. A handler replaced meanwhile can still get this message; with none set, the
// message is dropped.
void RtcDataChannel::deliver(const QByteArray& data, bool binary) {
  std::function<void(const QByteArray&, bool)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = onMessage_;
  }
  if (callback) callback(data, binary);
}

void RtcDataChannel::stateChanged() {
  std::function<void(State)> callback;
  {
    std::lock_guard lock(mutex_);
    callback = onStateChange_;
  }
  // The state is read now, so the handler gets the current one even if it has moved on since the
  // event.
  if (callback) callback(state());
}

}  // namespace qm
