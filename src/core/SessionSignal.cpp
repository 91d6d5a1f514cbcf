/*
 * Builds, signs and sends the messages of one session, and checks the signatures on those that
 * arrive. Signing and checking both take their text from statementOf, so a signature holds only
 * for the same session id, SDP type and SDP text. send() builds the message on the calling thread
 * and queues it to the application's thread, where the connection is read.
 */
#include "core/SessionSignal.h"

#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/Statements.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace qm {

namespace {

// What an offer or answer is signed over; none for candidates and bye, which travel unsigned.
std::optional<QString> statementOf(const QString& session, const SignalPayload& payload) {
  if (const auto* offer = payload.as<SignalPayload::Offer>())
    return sdpStatement(session, SdpType::Offer, offer->sdp);
  if (const auto* answer = payload.as<SignalPayload::Answer>())
    return sdpStatement(session, SdpType::Answer, answer->sdp);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<SessionSignal> SessionSignal::create(QString session, SignalingConnection connection,
                                                     DeviceIdentity identity) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is required
  // because send() calls shared_from_this().
  return std::shared_ptr<SessionSignal>(
      new SessionSignal(std::move(session), std::move(connection), std::move(identity)));
}

SessionSignal::SessionSignal(QString session, SignalingConnection connection, DeviceIdentity identity)
    : session_(std::move(session)), connection_(std::move(connection)), identity_(std::move(identity)) {}

ClientMessage::Signal SessionSignal::message(const SignalPayload& payload) const {
  ClientMessage::Signal signal{session_, payload};
  if (const auto statement = statementOf(session_, payload))
    signal.signature = signStatement(identity_, *statement);
  return signal;
}

void SessionSignal::send(const SignalPayload& payload) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  // The work item keeps this signal alive until it has run.
  QMetaObject::invokeMethod(
      app,
      [self = shared_from_this(), out = ClientMessage(message(payload))] {
        // The send function may hold a bare pointer to the client, so the guard, which turns null
        // when that object is destroyed, has to be tested first.
        if (self->connection_.guard && self->connection_.send) self->connection_.send(out);
      },
      Qt::QueuedConnection);
}

void SessionSignal::sendBye() {
  if (connection_.guard && connection_.send) connection_.send(ClientMessage(ClientMessage::Bye{session_}));
}

bool SessionSignal::verify(const QString& session, const SignalPayload& payload,
                           const std::optional<QString>& signature, const QString& peerPublicKey) {
  const std::optional<QByteArray> key = base64::decode(peerPublicKey);
  // Checked before the payload kind, so even an unsigned candidate is refused when the stored key
  // is malformed.
  if (!key || key->size() != crypto::kEd25519KeySize) return false;
  const std::optional<QString> statement = statementOf(session, payload);
  // Candidates and bye end here; a signature that came with one is not looked at.
  if (!statement) return true;
  return signature && verifyStatement(*statement, *signature, peerPublicKey);
}

}  // namespace qm
