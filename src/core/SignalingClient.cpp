/*
 * Keeps one authenticated WebSocket connection to the signaling service and reopens it after every
 * loss until stopped. connectNow() opens a socket, the service's hello is answered with a signed
 * auth message, and ready completes the sign-in. A close, a failed ping or an unanswered one leads
 * to scheduleReconnect(), which drops the socket and arms a timer for the next connectNow(). The
 * member socket_ names the current socket; handlers that change state compare against it, so
 * events of an earlier socket are ignored.
 */
#include "core/SignalingClient.h"

#include "core/Json.h"
#include "core/Log.h"
#include "core/Statements.h"
#include "core/TextClip.h"
#include "core/Wire.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// JSON has no form for NaN or infinity, and Qt's writer would put "null" in
// their place without complaint.
bool allNumbersFinite(const QJsonValue& value) {
  if (value.isDouble()) return std::isfinite(value.toDouble());
  if (value.isArray()) {
    const QJsonArray array = value.toArray();
    // Descends into nested values, so one bad number at any depth rejects the whole message.
    return std::all_of(array.begin(), array.end(), [](const QJsonValue& v) { return allNumbersFinite(v); });
  }
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    return std::all_of(object.begin(), object.end(), [](const QJsonValue& v) { return allNumbersFinite(v); });
  }
  return true;
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

}  // namespace

QString SignalingClient::State::toString() const {
  switch (kind_) {
    case Kind::Stopped:
      return QStringLiteral("stopped");
    case Kind::Connecting:
      return QStringLiteral("connecting");
    case Kind::Ready:
      return QStringLiteral("ready(deviceID: \"") + deviceID_ + QStringLiteral("\")");
  }
  return {};
}

SignalingClient::SignalingClient(QUrl url, DeviceIdentity identity, DeviceIdentity::Role role,
                                 const QString& deviceName, QString platform, Deps deps, QObject* parent)
    : QObject(parent),
      url_(std::move(url)),
      identity_(std::move(identity)),
      role_(role),
      deviceName_(clipToUTF16(deviceName, kDeviceNameLimit)),
      platform_(std::move(platform)),
      scheduler_(deps.scheduler ? deps.scheduler : &Scheduler::system()),
      makeSocket_(std::move(deps.makeSocket)),
      jitter_(std::move(deps.jitter)) {
  if (!makeSocket_) {
    makeSocket_ = [] { return new QtSignalingSocket(kMaxSignalingMessageBytes); };
  }
  if (!jitter_) {
    // The default factor lies from 0.8 up to 1.2, which spreads out clients that lost the service
    // at the same moment.
    jitter_ = [] { return 0.8 + 0.4 * QRandomGenerator::global()->generateDouble(); };
  }
}

SignalingClient::~SignalingClient() {
  // Teardown matches stop() except that no state is set, so onState is not called from a client
  // being destroyed.
  running_ = false;
  retry_.reset();
  pingTimer_.reset();
  dropSocket(kGoingAway);
}

void SignalingClient::start() {
  // A second start() while running must not open another socket beside the current one.
  if (running_) return;
  running_ = true;
  connectNow();
}

void SignalingClient::stop() {
  running_ = false;
  retry_.reset();
  pingTimer_.reset();
  dropSocket(kGoingAway);
  setState(State::stopped());
}

void SignalingClient::send(const QJsonObject& message) {
  // Nothing is queued: a message sent between two connections is dropped.
  if (!socket_) return;
  if (!allNumbersFinite(message)) return;
  socket_->sendText(QString::fromUtf8(json::compact(message)));
}

void SignalingClient::send(const ClientMessage& message) {
  send(message.toJson());
}

void SignalingClient::connectNow() {
  setState(State::connecting());
  SignalingSocket* socket = makeSocket_();
  socket->setParent(this);
  // Set before the handlers are connected and the socket is opened, since they compare against it.
  socket_ = socket;
  // Every handler checks that its socket is still the current one, so late
  // signals of a replaced socket change nothing.
  connect(socket, &SignalingSocket::messageReceived, this,
          [this, socket](const QByteArray& bytes) { receive(socket, bytes); });
  connect(socket, &SignalingSocket::pongReceived, this, [this, socket] { handlePong(socket, std::nullopt); });
  connect(socket, &SignalingSocket::pingFailed, this,
          [this, socket](const QString& error) { handlePong(socket, error); });
  connect(socket, &SignalingSocket::sendFailed, this,
          [](const QString& error) { log::rtc(QStringLiteral("signaling send failed: ") + error); });
  connect(socket, &SignalingSocket::closed, this, [this, socket](const QString& description, int closeCode) {
    if (socket != socket_) return;
    log::rtc(QStringLiteral("signaling closed: ") + description);
    // The slow-down close code puts a floor under the delay; for other codes the backoff alone
    // decides.
    scheduleReconnect(closeCode == kSlowDownCloseCode ? kSlowDownMinimumDelay : Duration::zero());
  });
  socket->open(url_);
  startPing(socket);
}

void SignalingClient::setState(const State& state) {
  // Repeated states are swallowed, so the connecting set on a lost link and again by connectNow()
  // reaches onState once.
  if (state == state_) return;
  state_ = state;
  if (onState) onState(state_);
}

void SignalingClient::receive(SignalingSocket* socket, const QByteArray& bytes) {
  if (socket != socket_) return;
  const auto message = ServerMessage::decode(bytes);
  // Frames that do not decode are skipped and the connection stays open.
  if (!message) return;
  handle(*message);
}

void SignalingClient::handle(const ServerMessage& message) {
  if (const auto* hello = message.as<ServerMessage::Hello>()) {
    const QString role = DeviceIdentity::roleText(role_);
    ClientMessage::Auth auth;
    auth.role = role;
    auth.publicKey = identity_.publicKeyBase64();
    // The signature covers the nonce of this hello together with the role, so an answer to one
    // hello does not fit another nonce.
    auth.signature = identity_.sign(authStatement(hello->nonce, role));
    auth.name = deviceName_;
    auth.platform = platform_;
    send(ClientMessage(std::move(auth)));
  } else if (const auto* ready = message.as<ServerMessage::Ready>()) {
    // Only a completed sign-in resets the backoff. A service that accepts connections but never
    // gets as far as ready therefore still sees growing delays.
    attempt_ = 0;
    setState(State::ready(ready->id));
  }
  // Runs after the client's own handling, so a listener that gets ready finds the state already
  // updated. Hello and ready are passed on as well.
  if (onMessage) onMessage(message);
}

void SignalingClient::startPing(SignalingSocket* socket) {
  // A ping left open on the previous socket must not count against the new one.
  awaitingPong_ = false;
  pingTimer_ = scheduler_->every(kPingInterval, kPingInterval, [this, socket] { pingTick(socket); });
}

void SignalingClient::pingTick(SignalingSocket* socket) {
  if (socket != socket_) return;
  // The previous tick's ping is still unanswered, so the peer had a full interval to reply. A dead
  // link is thus noticed at the second tick after the last answer at the latest.
  if (awaitingPong_) {
    log::rtc(QStringLiteral("signaling: no answer to ping, reconnecting"));
    scheduleReconnect(Duration::zero());
    return;
  }
  awaitingPong_ = true;
  socket->ping();
}

void SignalingClient::handlePong(SignalingSocket* socket, const std::optional<QString>& error) {
  if (socket != socket_) return;
  if (error) {
    log::rtc(QStringLiteral("signaling ping failed: ") + *error);
    scheduleReconnect(Duration::zero());
    return;
  }
  awaitingPong_ = false;
}

void SignalingClient::scheduleReconnect(Duration minimum) {
  dropSocket(kGoingAway);
  pingTimer_.reset();
  // Checked after the socket and ping timer are gone, so a stopped client is cleaned up but arms
  // no retry.
  if (!running_) return;
  setState(State::connecting());
  ++attempt_;
  // Doubles from 1 and stops at 16: attempts 1, 2, 3, 4 and 5 give 1, 2, 4, 8 and 16, and later
  // ones stay at 16. With the default jitter the longest wait is about 19.2 seconds, unless the
  // minimum is larger.
  const double base = std::pow(2.0, std::min(attempt_, 5) - 1);
  const Duration delay = std::max(minimum, seconds(base * jitter_()));
  retry_ = scheduler_->after(delay, [this] {
    if (running_) connectNow();
  });
}

void SignalingClient::dropSocket(quint16 closeCode) {
  SignalingSocket* socket = socket_;
  // Cleared before the abort, so anything that runs during it already sees no current socket.
  socket_ = nullptr;
  if (!socket) return;
  // Must precede abort(), otherwise a closed signal raised by it could reach this client again.
  socket->disconnect(this);
  socket->abort(closeCode);
  // Never deleted here: this may run inside one of the socket's own signals.
  socket->deleteLater();
}

// Returns the URL or a sentence with the reason; the first failed check decides which sentence.
std::variant<QUrl, QString> SignalingClient::parseURL(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid()) {
    return QStringLiteral("\"%1\" is not a valid URL").arg(text);
  }
  const QString scheme = url.scheme();
  if (scheme != QLatin1String("wss") && scheme != QLatin1String("ws")) {
    return QStringLiteral("\"%1\": the scheme must be wss").arg(text);
  }
  if (url.host().isEmpty()) return QStringLiteral("\"%1\" names no host").arg(text);
  if (scheme == QLatin1String("ws") && !isLoopbackHost(url.host())) {
    return QStringLiteral("\"%1\": ws (without TLS) is only allowed for a loopback host; use wss").arg(text);
  }
  if (!url.userInfo().isEmpty())
    return QStringLiteral("\"%1\" must not carry a user name or password").arg(text);
  // These test for presence, not content: a bare "?" at the end is already a query.
  if (url.hasQuery() || url.hasFragment()) {
    return QStringLiteral("\"%1\" must have no query or fragment").arg(text);
  }
  // Compared exactly, so "/v1/ws/" with a trailing slash is refused.
  if (url.path() != QLatin1String("/v1/ws"))
    return QStringLiteral("\"%1\": the path must be /v1/ws").arg(text);
  return url;
}

}  // namespace qm
