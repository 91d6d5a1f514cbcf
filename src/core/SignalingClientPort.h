#pragma once

#include "core/SignalingAddress.h"
#include "core/SignalingClient.h"
#include "core/SignalingPort.h"

#include <memory>

namespace qm {

// The real signaling connection of a service: a SignalingClient behind the
// port. Sessions get a SessionSignal over the same client and identity.
class SignalingClientPort final : public SignalingPort {
 public:
  explicit SignalingClientPort(std::unique_ptr<SignalingClient> client);
  ~SignalingClientPort() override;

  void start() override;
  void stop() override;
  void send(const ClientMessage& message) override;
  State state() const override;
  QString deviceName() const override;
  SessionChannel openSession(const QString& session) override;

  SignalingClient& client() { return *client_; }

 private:
  std::unique_ptr<SignalingClient> client_;
};

// A role's signaling at `address`: the real connection, or, when the address
// cannot be used, an OfflineSignalingPort.
std::unique_ptr<SignalingPort> makeSignalingPort(const SignalingAddress& address, const DeviceIdentity& identity,
                                                 DeviceIdentity::Role role, const QString& deviceName,
                                                 const QString& platform);

}  // namespace qm
