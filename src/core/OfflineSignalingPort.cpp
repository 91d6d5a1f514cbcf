/*
 * Opens session channels whose sender discards each payload and whose accompanying callable does
 * nothing.
 */
#include "core/OfflineSignalingPort.h"

namespace qm {

namespace {

class DroppingSender final : public SignalSender {
 public:
  void send(const SignalPayload&) override {}
};

}  // namespace

SignalingPort::SessionChannel OfflineSignalingPort::openSession(const QString&) {
  return {std::make_shared<DroppingSender>(), [] {}};
}

}  // namespace qm
