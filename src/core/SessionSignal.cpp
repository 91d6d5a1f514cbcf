#include "core/SessionSignal.h"

#include "core/Base64.h"
#include "core/Statements.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace qm {

std::shared_ptr<SessionSignal> SessionSignal::create(QString session, SignalingConnection connection,
                                                     DeviceIdentity identity) {
  return std::shared_ptr<SessionSignal>(
      new SessionSignal(std::move(session), std::move(connection), std::move(identity)));
}

SessionSignal::SessionSignal(QString session, SignalingConnection connection, DeviceIdentity identity)
    : session_(std::move(session)), connection_(std::move(connection)), identity_(std::move(identity)) {}

ClientMessage::Signal SessionSignal::message(const SignalPayload& payload) const {
  ClientMessage::Signal signal{session_, payload};
  if (const auto* offer = payload.as<SignalPayload::Offer>())
    signal.signature = signStatement(identity_, sdpStatement(session_, SdpType::Offer, offer->sdp));
  else if (const auto* answer = payload.as<SignalPayload::Answer>())
    signal.signature = signStatement(identity_, sdpStatement(session_, SdpType::Answer, answer->sdp));
  return signal;
}

void SessionSignal::send(const SignalPayload& payload) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  // The work item keeps this signal alive until it has run.
  QMetaObject::invokeMethod(
      app,
      [self = shared_from_this(), out = ClientMessage(message(payload))] {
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
  if (!key || key->size() != 32) return false;
  std::optional<QString> statement;
  if (const auto* offer = payload.as<SignalPayload::Offer>())
    statement = sdpStatement(session, SdpType::Offer, offer->sdp);
  else if (const auto* answer = payload.as<SignalPayload::Answer>())
    statement = sdpStatement(session, SdpType::Answer, answer->sdp);
  if (!statement) return true;  // candidates and bye travel unsigned
  return signature && verifyStatement(*statement, *signature, peerPublicKey);
}

}  // namespace qm
