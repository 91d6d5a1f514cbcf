#pragma once

// The per-session sender of "signal" and "bye": binds the session id, the
// signaling connection of the role this device plays in the session, and that
// role's identity, which signs offers and answers (the sdp statement). The
// peer link sees it as its SignalSender and holds it weakly; the owner's
// session record holds it strongly.
//
//   auto signal = SessionSignal::create(session, SignalingConnection::of(&client), client.identity());
//   auto link = links.make(iceServers, false, signal);
//   ...
//   signal->sendBye();
//
// And for what arrives, before it goes to the link:
//
//   if (SessionSignal::verify(session, msg.payload, msg.signature, viewer.publicKey)) link->handle(msg.payload);

#include "core/ClientMessage.h"
#include "core/DeviceIdentity.h"
#include "core/SignalSender.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qm {

// What a session signal needs of the signaling connection: the object, which
// may go away at any time (then nothing is sent), and its send operation.
// Both are used on the main thread only.
struct SignalingConnection {
  QPointer<QObject> guard;
  std::function<void(const ClientMessage&)> send;

  // For any QObject with send(const ClientMessage&), such as the signaling client.
  template <class Client>
  static SignalingConnection of(Client* client) {
    return {client, [client](const ClientMessage& message) { client->send(message); }};
  }
};

class SessionSignal final : public SignalSender, public std::enable_shared_from_this<SessionSignal> {
 public:
  static std::shared_ptr<SessionSignal> create(QString session, SignalingConnection connection,
                                               DeviceIdentity identity);

  const QString& session() const { return session_; }

  // Any thread: builds the "signal" message here (an offer or answer signed
  // over the sdp statement, a candidate or bye unsigned) and hands it to the
  // main thread, which sends it when the connection still exists. Messages
  // handed over from one thread go out in that order.
  void send(const SignalPayload& payload) override;

  // Main thread: sends "bye" for the session at once.
  void sendBye();

  // The "signal" message that send() writes for `payload`.
  ClientMessage::Signal message(const SignalPayload& payload) const;

  // Whether a payload from the peer may go to the link: the peer's stored key
  // (`peerPublicKey`, base64) decodes, and an offer or answer carries a
  // signature that verifies over the sdp statement of `session` with that
  // key. Candidates and bye need no signature.
  static bool verify(const QString& session, const SignalPayload& payload, const std::optional<QString>& signature,
                     const QString& peerPublicKey);

 private:
  SessionSignal(QString session, SignalingConnection connection, DeviceIdentity identity);

  const QString session_;
  const SignalingConnection connection_;  // read on the main thread only
  const DeviceIdentity identity_;
};

}  // namespace qm
