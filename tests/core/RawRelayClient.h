#pragma once

// A client that speaks the relay's WebSocket by hand over a TCP socket (or a
// TLS one, trusting any certificate), for what a device never does: connect
// from another loopback address (127.0.0.2 and up all reach the loopback
// interface on Linux), hold a connection without signing in, answer no
// ping, or stop reading while the relay keeps writing.

#include "RelayInbox.h"
#include "core/DeviceIdentity.h"
#include "core/Json.h"
#include "core/Statements.h"
#include "support/WebSocketFrame.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace qm::test {

class RawRelayClient {
 public:
  // The request for the upgrade, as a WebSocket client sends it, with more
  // header lines if given.
  static QByteArray upgradeRequest(const QByteArray& moreHeaders = {}) {
    return "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           moreHeaders + "\r\n";
  }

  // Connects to the relay on 127.0.0.1 from `from` and sends `request` at
  // once (nothing when it is empty: sendRaw() sends it then).
  explicit RawRelayClient(quint16 port, const QHostAddress& from = QHostAddress::LocalHost, bool tls = false,
                          QByteArray request = upgradeRequest()) {
    const auto upgrade = [this, request] {
      if (!request.isEmpty()) socket_->write(request);
    };
    if (tls) {
      auto* ssl = new QSslSocket;
      socket_.reset(ssl);
      QObject::connect(ssl, &QSslSocket::encrypted, upgrade);
    } else {
      socket_ = std::make_unique<QTcpSocket>();
      QObject::connect(socket_.get(), &QTcpSocket::connected, upgrade);
    }
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, [this] { read(); });
    QObject::connect(socket_.get(), &QTcpSocket::stateChanged, [this](QAbstractSocket::SocketState state) {
      if (state != QAbstractSocket::UnconnectedState || closed) return;
      closed = true;
      if (onClosed) onClosed();
    });
    socket_->bind(from, 0);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket_.get())) {
      ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
      ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    } else {
      socket_->connectToHost(QHostAddress::LocalHost, port);
    }
  }
  ~RawRelayClient() {
    socket_->disconnect();
    socket_->abort();
  }
  RawRelayClient(const RawRelayClient&) = delete;
  RawRelayClient& operator=(const RawRelayClient&) = delete;

  // The relay's answer to the upgrade (101, or 503 when it refuses), once read.
  int status = 0;
  QByteArray refusal;  // the text of a refusal
  bool closed = false;
  std::optional<int> closeCode;
  std::deque<QJsonObject> inbox;
  // Messages of these types are only counted, not kept in the inbox (the
  // answers to a watch of a thousand hosts, say).
  QSet<QString> countOnly;
  QHash<QString, int> counted;
  // The payloads of the pongs that came, in order.
  std::deque<QByteArray> pongs;
  bool answerPings = true;
  // Called once as the relay answers the upgrade, and once as the
  // connection ends; neither may destroy this client.
  std::function<void()> onAnswered;
  std::function<void()> onClosed;

  bool waitStatus(int ms = 5000) {
    return QTest::qWaitFor([&] { return status != 0 || closed; }, ms) && status != 0;
  }
  bool waitClosed(int ms = 5000) {
    return QTest::qWaitFor([&] { return closed; }, ms);
  }

  void sendText(const QByteArray& text) { writeFrame(0x1, text); }
  // Bytes as they are: a request sent a piece at a time.
  void sendRaw(const QByteArray& bytes) { socket_->write(bytes); }
  bool connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }
  // A ping of its own (the relay's WebSocket layer answers it by itself), and
  // a pong nobody asked for.
  void sendPing(const QByteArray& payload) { writeFrame(0x9, payload); }
  void sendPong(const QByteArray& payload) { writeFrame(0xA, payload); }
  void send(const QJsonObject& object) { sendText(json::compact(object)); }
  // Queued in this process and written as the relay reads.
  qint64 unwritten() const { return socket_->bytesToWrite(); }

  std::optional<QJsonObject> next(const QString& type, int ms = 5000) {
    return test::takeFromInbox(inbox, closed, type, ms);
  }

  // Answers "hello" with a signed "auth" and waits for "ready".
  bool signIn(const DeviceIdentity& identity, DeviceIdentity::Role role) {
    const auto hello = next("hello");
    if (!hello) return false;
    const QString roleText = DeviceIdentity::roleText(role);
    send(QJsonObject{{"t", "auth"},
                     {"role", roleText},
                     {"pub", identity.publicKeyBase64()},
                     {"sig", identity.sign(authStatement(hello->value("nonce").toString(), roleText))},
                     {"name", "Raw"},
                     {"platform", "Linux"}});
    const auto ready = next("ready");
    return ready && ready->value("id").toString() == identity.deviceID();
  }

  // Never reads again, nor answers anything: what the relay writes piles up
  // in its own buffers once the kernel's are full.
  void stopReading() {
    reading_ = false;
    socket_->setReadBufferSize(1);
  }
  // Reads again, from where it stopped.
  void resumeReading() {
    reading_ = true;
    socket_->setReadBufferSize(0);
    read();
  }
  // Reads again, dropping whatever came meanwhile (to see the end of a
  // connection the relay dropped).
  void drain() {
    discard_ = true;
    resumeReading();
  }

 private:
  void read() {
    if (!reading_) return;
    buffer_ += socket_->readAll();
    if (discard_) {
      buffer_.clear();
      return;
    }
    if (status == 0) {
      const qsizetype end = buffer_.indexOf("\r\n\r\n");
      if (end < 0) return;
      const QByteArray head = buffer_.left(end);
      status = head.mid(9, 3).toInt();  // "HTTP/1.1 101 ..."
      buffer_.remove(0, end + 4);
      if (onAnswered) onAnswered();
      if (status != 101) {
        refusal = buffer_;
        return;
      }
    }
    if (status != 101) {
      refusal += std::exchange(buffer_, {});
      return;
    }
    for (;;) {  // frames from the server: never masked
      if (buffer_.size() < 2) return;
      const quint8 opcode = quint8(buffer_[0]) & 0x0f;
      const bool fin = quint8(buffer_[0]) & 0x80;
      quint64 length = quint8(buffer_[1]) & 0x7f;
      qsizetype at = 2;
      if (length == 126) {
        if (buffer_.size() < 4) return;
        length = qFromBigEndian<quint16>(buffer_.constData() + 2);
        at = 4;
      } else if (length == 127) {
        if (buffer_.size() < 10) return;
        length = qFromBigEndian<quint64>(buffer_.constData() + 2);
        at = 10;
      }
      if (quint64(buffer_.size() - at) < length) return;
      const QByteArray payload = buffer_.mid(at, qsizetype(length));
      buffer_.remove(0, at + qsizetype(length));
      if (opcode == 0x9) {
        if (answerPings) writeFrame(0xA, payload);
      } else if (opcode == 0xA) {
        pongs.push_back(payload);
      } else if (opcode == 0x8) {
        if (payload.size() >= 2) closeCode = qFromBigEndian<quint16>(payload.constData());
      } else if (opcode == 0x1 || opcode == 0x0) {
        message_ += payload;
        if (!fin) continue;
        QJsonObject object = QJsonDocument::fromJson(std::exchange(message_, {})).object();
        const QString type = object.value("t").toString();
        if (countOnly.contains(type)) {
          ++counted[type];
        } else {
          inbox.push_back(std::move(object));
        }
      }
    }
  }

  void writeFrame(quint8 opcode, const QByteArray& payload) { socket_->write(clientFrame(opcode, payload)); }

  std::unique_ptr<QTcpSocket> socket_;
  QByteArray buffer_;
  QByteArray message_;
  bool reading_ = true;
  bool discard_ = false;
};

}  // namespace qm::test
