#pragma once

// A device that speaks to the relay over a bare QWebSocket, so a test can
// send exactly what it wants (also what a real client never would) and see
// every frame that comes back.

#include "RelayInbox.h"
#include "core/DeviceIdentity.h"
#include "core/Json.h"
#include "core/Statements.h"
#include "core/Wire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QWebSocket>

#include <deque>
#include <optional>

namespace qm::test {

class RelayTestDevice {
 public:
  RelayTestDevice(const QUrl& url, DeviceIdentity::Role role, QString name = QStringLiteral("Device"),
                  QString platform = QStringLiteral("Linux"))
      : RelayTestDevice(url, DeviceIdentity::generate(), role, std::move(name), std::move(platform)) {}
  RelayTestDevice(const QUrl& url, DeviceIdentity identity, DeviceIdentity::Role role, QString name,
                  QString platform)
      : identity(std::move(identity)), role(role), name(std::move(name)), platform(std::move(platform)) {
    // What a device's own socket accepts: a larger message closes it.
    socket.setMaxAllowedIncomingMessageSize(quint64(kMaxSignalingMessageBytes));
    socket.setMaxAllowedIncomingFrameSize(quint64(kMaxSignalingMessageBytes));
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      inbox.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] {
      closed = true;
      closeCode = socket.closeCode();
    });
    socket.open(url);
  }
  ~RelayTestDevice() {
    socket.disconnect();
    socket.abort();
  }
  RelayTestDevice(const RelayTestDevice&) = delete;
  RelayTestDevice& operator=(const RelayTestDevice&) = delete;

  QString roleText() const { return DeviceIdentity::roleText(role); }
  QString id() const { return identity.deviceID(); }

  // Waits for "hello", answers it and waits for "ready". False on any failure.
  bool signIn(int timeoutMs = 5000) {
    const auto hello = next(QStringLiteral("hello"), timeoutMs);
    if (!hello) return false;
    send(authFor(hello->value("nonce").toString()));
    const auto ready = next(QStringLiteral("ready"), timeoutMs);
    return ready && ready->value("id").toString() == id();
  }
  QJsonObject authFor(const QString& nonce) const {
    return QJsonObject{{"t", "auth"},
                       {"role", roleText()},
                       {"pub", identity.publicKeyBase64()},
                       {"sig", identity.sign(authStatement(nonce, roleText()))},
                       {"name", name},
                       {"platform", platform}};
  }

  void send(const QJsonObject& object) { sendText(json::compact(object)); }
  void sendText(const QByteArray& text) { socket.sendTextMessage(QString::fromUtf8(text)); }
  void sendBinary(const QByteArray& bytes) { socket.sendBinaryMessage(bytes); }

  // The first message of this type, taken out of the inbox; messages of other
  // types stay. Waits up to `timeoutMs`.
  std::optional<QJsonObject> next(const QString& type, int timeoutMs = 5000) {
    return test::takeFromInbox(inbox, closed, type, timeoutMs);
  }
  // Types in the inbox, in order of arrival.
  QStringList types() const {
    QStringList out;
    for (const auto& m : inbox) out << m.value("t").toString();
    return out;
  }
  // Returns once the relay has handled everything this device sent before:
  // a request that changes nothing and is always answered.
  bool sync(int timeoutMs = 5000) {
    if (role == DeviceIdentity::Role::Host) {
      send(QJsonObject{{"t", "pair-open"}, {"lookup", "?"}});
    } else {
      send(QJsonObject{{"t", "pair-request"}, {"lookup", "?"}, {"proof", "x"}});
    }
    return next(QStringLiteral("error"), timeoutMs).has_value();
  }
  bool waitClosed(int timeoutMs = 5000) {
    return QTest::qWaitFor([&] { return closed; }, timeoutMs);
  }

  DeviceIdentity identity;
  DeviceIdentity::Role role;
  QString name;
  QString platform;
  QWebSocket socket;
  std::deque<QJsonObject> inbox;
  bool closed = false;
  int closeCode = 0;
};

}  // namespace qm::test
