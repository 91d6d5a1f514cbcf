#pragma once

#include "core/SignalingPort.h"

namespace qm {

// The signaling of a role whose service address cannot be used: it never
// connects, so its state stays stopped, and whatever is sent is dropped. The
// device is then plainly off rather than signed in somewhere unintended.
class OfflineSignalingPort final : public SignalingPort {
 public:
  explicit OfflineSignalingPort(QString deviceName) : deviceName_(std::move(deviceName)) {}

  void start() override {}
  void stop() override {}
  void send(const ClientMessage&) override {}
  State state() const override { return State::stopped(); }
  QString deviceName() const override { return deviceName_; }
  SessionChannel openSession(const QString& session) override;

 private:
  QString deviceName_;
};

}  // namespace qm
