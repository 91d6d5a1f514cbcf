#pragma once

#include "core/ClientMessage.h"
#include "core/ServerMessage.h"
#include "core/SignalSender.h"
#include "core/SignalingClient.h"

#include <QString>

#include <functional>
#include <memory>

namespace qm {

// What a service needs of its signaling connection: the real one is
// SignalingClientPort (over a SignalingClient), tests use a recorder. Main
// thread only.
class SignalingPort {
 public:
  using State = SignalingClient::State;

  // The senders of one session: "signal" messages (the session's peer link
  // holds `signal` weakly) and "bye".
  struct SessionChannel {
    std::shared_ptr<SignalSender> signal;
    std::function<void()> sendBye;
  };

  virtual ~SignalingPort() = default;
  virtual void start() = 0;
  // Ends the connection for good (close code 1001).
  virtual void stop() = 0;
  // Sends at once; dropped while there is no connection.
  virtual void send(const ClientMessage& message) = 0;
  virtual State state() const = 0;
  // The name the connection signs in with, clipped as sent.
  virtual QString deviceName() const = 0;
  // The senders of the session with this id, signing with the connection's
  // identity.
  virtual SessionChannel openSession(const QString& session) = 0;

  // Set by the owner: every change of state(), every decoded message.
  std::function<void(const State&)> onState;
  std::function<void(const ServerMessage&)> onMessage;
};

}  // namespace qm
