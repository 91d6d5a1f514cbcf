#pragma once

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

}  // namespace qm
