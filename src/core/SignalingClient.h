#pragma once

#include "core/ClientMessage.h"
#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "core/ServerMessage.h"
#include "core/SignalingSocket.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <variant>

namespace qm {

// What tests replace in a SignalingClient; each left empty takes the real one.
struct SignalingClientDeps {
  Scheduler* scheduler = nullptr;
  SignalingSocketFactory makeSocket;
  // A factor drawn uniformly from [0.8, 1.2] for each back-off delay.
  std::function<double()> jitter;
};

// One authenticated WebSocket connection to the signaling service for one
// role. It connects, answers "hello" with a signed "auth", reports its state,
// hands every decoded message to its owner, pings every 20 seconds and
// reconnects with jittered exponential back-off after any failure. It never
// queues: a message sent while there is no connection is dropped, and the
// owners re-send what matters when the state becomes ready again.
//
// Everything runs on the thread that owns the client (the main thread).
//
//   SignalingClient client(SignalingAddress::resolve(settings).url, identity, DeviceIdentity::Role::Host,
//                          dbus::computerName(), SignalingClient::kPlatform);
//   client.onState = [](const SignalingClient::State& s) { ... };
//   client.onMessage = [](const ServerMessage& m) { ... };
//   client.start();
class SignalingClient : public QObject {
  Q_OBJECT
 public:
  // ready(deviceID), stopped or connecting; equal when the same case and,
  // for ready, the same device id.
  class State {
   public:
    enum class Kind { Stopped, Connecting, Ready };

    static State stopped() { return State(Kind::Stopped, {}); }
    static State connecting() { return State(Kind::Connecting, {}); }
    static State ready(QString deviceID) { return State(Kind::Ready, std::move(deviceID)); }

    Kind kind() const { return kind_; }
    bool isReady() const { return kind_ == Kind::Ready; }
    // The id the service assigned; empty unless ready.
    const QString& deviceID() const { return deviceID_; }

    // `stopped`, `connecting` or `ready(deviceID: "<id>")`.
    QString toString() const;

    friend bool operator==(const State&, const State&) = default;

   private:
    State(Kind kind, QString id) : kind_(kind), deviceID_(std::move(id)) {}
    Kind kind_;
    QString deviceID_;
  };

  using Deps = SignalingClientDeps;

  static constexpr Duration kPingInterval = 20s;
  // The service's close code after which the next attempt waits at least
  // kSlowDownMinimumDelay.
  static constexpr int kSlowDownCloseCode = 4000;
  static constexpr Duration kSlowDownMinimumDelay = 60s;
  static constexpr quint16 kGoingAway = 1001;
  // The platform both roles sign in with and put in their pairing proofs.
  static constexpr const char* kPlatform = "Linux";

  // Stores the arguments, the device name clipped to 64 UTF-16 units at a
  // character boundary. Nothing connects until start().
  SignalingClient(QUrl url, DeviceIdentity identity, DeviceIdentity::Role role, const QString& deviceName,
                  QString platform, Deps deps = {}, QObject* parent = nullptr);
  SignalingClient() = delete;
  ~SignalingClient() override;

  const QUrl& url() const { return url_; }
  const DeviceIdentity& identity() const { return identity_; }
  DeviceIdentity::Role role() const { return role_; }
  const QString& deviceName() const { return deviceName_; }
  const QString& platform() const { return platform_; }
  const State& state() const { return state_; }

  // Called after each change of state(), only when the new state differs.
  std::function<void(const State&)> onState;
  // Called with every decoded message, "hello" and "ready" included, after
  // the client's own handling of it.
  std::function<void(const ServerMessage&)> onMessage;

  // Connects unless already running.
  void start();
  // Ends the connection for good (close code 1001) and cancels any
  // reconnection; the state becomes stopped. start() may follow.
  void stop();
  // Writes the object as compact JSON in one text frame on the current
  // connection, also before "ready". Dropped without a word when there is no
  // connection or the object holds a number JSON cannot carry (NaN,
  // infinity). A failed write is logged as "signaling send failed: ...".
  void send(const QJsonObject& message);
  void send(const ClientMessage& message);

  // The service URL of a setting: "wss", or "ws" for a loopback host only
  // (127.0.0.0/8, ::1, "localhost"); a host; path "/v1/ws"; no user, query
  // or fragment. The error says what is wrong.
  static std::variant<QUrl, QString> parseURL(const QString& text);
  // The built-in service URL; SignalingAddress says which one a run uses.
  static constexpr const char* kDefaultURL = "wss://signal.quillomere.org/v1/ws";

 private:
  void connectNow();
  void setState(const State& state);
  void receive(SignalingSocket* socket, const QByteArray& bytes);
  void handle(const ServerMessage& message);
  void startPing(SignalingSocket* socket);
  void pingTick(SignalingSocket* socket);
  void handlePong(SignalingSocket* socket, const std::optional<QString>& error);
  void scheduleReconnect(Duration minimum);
  // Detaches the current socket, ends it with `closeCode` and deletes it
  // once control is back in the event loop.
  void dropSocket(quint16 closeCode);

  const QUrl url_;
  const DeviceIdentity identity_;
  const DeviceIdentity::Role role_;
  const QString deviceName_;
  const QString platform_;
  Scheduler* scheduler_;
  SignalingSocketFactory makeSocket_;
  std::function<double()> jitter_;

  State state_ = State::stopped();
  QPointer<SignalingSocket> socket_;
  bool running_ = false;
  int attempt_ = 0;
  Timer retry_;
  Timer pingTimer_;
  bool awaitingPong_ = false;
};

}  // namespace qm
