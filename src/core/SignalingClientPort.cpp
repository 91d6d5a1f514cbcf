/*
 * Puts a SignalingClient behind the SignalingPort interface and chooses between that and an
 * offline port. Calls go straight down to the client, while its state changes and decoded messages
 * come back through two lambdas that pass them to the port's own callbacks. Sessions share the
 * client's connection and identity.
 */
#include "core/SignalingClientPort.h"

#include "core/OfflineSignalingPort.h"
#include "core/SessionSignal.h"
#include "core/TextClip.h"

namespace qm {

SignalingClientPort::SignalingClientPort(std::unique_ptr<SignalingClient> client)
    : client_(std::move(client)) {
  client_->onState = [this](const State& state) {
    // Tested on each call, so the owner may set the callback after construction or leave it empty.
    if (onState) onState(state);
  };
  client_->onMessage = [this](const ServerMessage& message) {
    if (onMessage) onMessage(message);
  };
}

SignalingClientPort::~SignalingClientPort() {
  // The client is destroyed only after this body, and its callbacks capture this port, so they are
  // cleared while both still exist.
  client_->onState = nullptr;
  client_->onMessage = nullptr;
}

void SignalingClientPort::start() {
  client_->start();
}
void SignalingClientPort::stop() {
  client_->stop();
}
void SignalingClientPort::send(const ClientMessage& message) {
  client_->send(message);
}
SignalingPort::State SignalingClientPort::state() const {
  return client_->state();
}
QString SignalingClientPort::deviceName() const {
  return client_->deviceName();
}

SignalingPort::SessionChannel SignalingClientPort::openSession(const QString& session) {
  auto signal = SessionSignal::create(session, SignalingConnection::of(client_.get()), client_->identity());
  // The lambda holds its own reference, so sendBye still works after the caller has let go of the
  // signal member.
  return {signal, [signal] { signal->sendBye(); }};
}

std::unique_ptr<SignalingPort> makeSignalingPort(const SignalingAddress& address, const DeviceIdentity& identity,
                                                 DeviceIdentity::Role role, const QString& deviceName,
                                                 const QString& platform) {
  // SignalingClient clips the name itself; the offline port is handed one already clipped.
  if (!address.usable())
    return std::make_unique<OfflineSignalingPort>(clipToUTF16(deviceName, kDeviceNameLimit));
  return std::make_unique<SignalingClientPort>(
      std::make_unique<SignalingClient>(address.url, identity, role, deviceName, platform));
}

}  // namespace qm
