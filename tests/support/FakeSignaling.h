#pragma once

// The signaling connection of a service under test: records what the service
// sends, and lets the test set the state and deliver messages as the real
// connection would.

#include "core/ClientMessage.h"
#include "core/ServerMessage.h"
#include "core/SignalingPort.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qm::test {

// What a session's signal sender was asked to send.
class RecordingSignalSender final : public SignalSender {
 public:
  void send(const SignalPayload& payload) override { sent.push_back(payload); }
  std::vector<SignalPayload> sent;
};

class FakeSignaling final : public SignalingPort {
 public:
  void start() override { ++starts; }
  void stop() override {
    ++stops;
    setState(State::stopped());
  }
  void send(const ClientMessage& message) override {
    if (connected) sent.push_back(message);
  }
  State state() const override { return state_; }
  QString deviceName() const override { return name; }
  SessionChannel openSession(const QString& session) override {
    auto sender = std::make_shared<RecordingSignalSender>();
    senders.emplace_back(session, sender);
    return {sender, [this, session] { send(ClientMessage::Bye{session}); }};
  }

  // Changes the state and reports it like the real connection: only a change.
  void setState(const State& state) {
    if (state == state_) return;
    state_ = state;
    if (onState) onState(state);
  }
  void deliver(const ServerMessage& message) {
    if (onMessage) onMessage(message);
  }
  // A frame as the service writes it, through the real decoder.
  bool deliverJson(const QByteArray& json) {
    auto decoded = ServerMessage::decode(json);
    if (!decoded) return false;
    deliver(*decoded);
    return true;
  }

  // The "t" of every message sent, in order.
  QStringList types() const {
    QStringList out;
    for (const auto& m : sent) out << QString(m.type());
    return out;
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& m : sent)
      if (auto* x = m.as<T>()) out.push_back(*x);
    return out;
  }
  template <class T>
  std::optional<T> last() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (auto* x = it->as<T>()) return *x;
    return std::nullopt;
  }
  void clear() { sent.clear(); }
  // The ids of the sessions opened, in order.
  std::vector<QString> sessions() const {
    std::vector<QString> out;
    for (const auto& [session, sender] : senders) out.push_back(session);
    return out;
  }

  QString name = QStringLiteral("Test Device");
  bool connected = true;  // false: frames are dropped as without a socket
  int starts = 0;
  int stops = 0;
  std::vector<ClientMessage> sent;
  // Each opened session's sender, in the order opened.
  std::vector<std::pair<QString, std::shared_ptr<RecordingSignalSender>>> senders;

 private:
  State state_ = State::stopped();
};

}  // namespace qm::test
