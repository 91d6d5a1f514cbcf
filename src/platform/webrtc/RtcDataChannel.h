#pragma once

#include "core/PeerLink.h"
#include "platform/webrtc/RtcFactory.h"

#include <api/data_channel_interface.h>

#include <memory>
#include <mutex>

namespace qm {

// A data channel of the stack behind the DataChannel port. The stack calls
// the observer on its signaling thread; the observer holds the wrapper
// weakly, and destroying the wrapper unregisters it first, so no callback
// reaches a destroyed wrapper.
class RtcDataChannel final : public DataChannel, public std::enable_shared_from_this<RtcDataChannel> {
 public:
  static std::shared_ptr<RtcDataChannel> wrap(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  ~RtcDataChannel() override;

  QString label() const override;
  State state() const override;
  bool send(const QByteArray& bytes) override;
  quint64 bufferedAmount() const override;
  void setOnMessage(std::function<void(const QByteArray&, bool)> callback) override;
  void setOnStateChange(std::function<void(State)> callback) override;
  void close() override;

  bool ordered() const;
  std::optional<int> maxRetransmits() const;

 private:
  class Observer;
  explicit RtcDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  void deliver(const QByteArray& data, bool binary);
  void stateChanged();

  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::unique_ptr<Observer> observer_;
  QString label_;
  mutable std::mutex mutex_;
  std::function<void(const QByteArray&, bool)> onMessage_;
  std::function<void(State)> onStateChange_;
  RtcLiveObject live_;
};

}  // namespace qm
