#pragma once

// A WebSocket server on 127.0.0.1 that does only what a test tells it, for
// what the real relay never does: withhold pongs, close with 4000, send an
// oversized frame, reset the TCP connection, stall the handshake. It speaks
// just enough of RFC 6455 over a plain QTcpServer to be driven frame by frame.

#include <QByteArray>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <sys/socket.h>
#include <memory>
#include <optional>
#include <vector>

namespace qm::test {

class ScriptedSignalServer : public QObject {
 public:
  struct Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    bool upgraded = false;
    QString path;
    std::vector<QByteArray> texts;  // whole text messages received
    int pings = 0;
    std::optional<int> closeCodeReceived;
    bool disconnected = false;
  };

  // Answer pings with pongs (a live service); off, pings go unanswered.
  bool answerPings = true;
  // Complete the HTTP upgrade; off, the handshake stalls.
  bool completeHandshake = true;

  ScriptedSignalServer() {
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto c = std::make_shared<Connection>();
        c->socket = socket;
        connections_.push_back(c);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, c] { read(*c); });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [c] { c->disconnected = true; });
      }
    });
    server_.listen(QHostAddress::LocalHost, 0);
  }

  QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/ws").arg(server_.serverPort())); }
  quint16 port() const { return server_.serverPort(); }
  size_t connectionCount() const { return connections_.size(); }
  Connection& connection(size_t i) { return *connections_.at(i); }
  Connection& last() { return *connections_.back(); }

  void sendText(Connection& c, const QByteArray& text) { writeFrame(c, 0x1, text); }
  void sendBinary(Connection& c, const QByteArray& bytes) { writeFrame(c, 0x2, bytes); }
  void closeWith(Connection& c, quint16 code, const QByteArray& reason = {}) {
    QByteArray payload(2, '\0');
    qToBigEndian(code, payload.data());
    writeFrame(c, 0x8, payload + reason);
    c.socket->flush();
    c.socket->disconnectFromHost();
  }
  // Completes a handshake that was held back (completeHandshake off), and
  // every later one.
  void finishHandshake(Connection& c) {
    completeHandshake = true;
    read(c);
  }
  // Ends the TCP connection with a reset, no close frame.
  void reset(Connection& c) {
    const linger hard{1, 0};  // closing then sends RST instead of FIN
    ::setsockopt(int(c.socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.socket->abort();
  }

 private:
  void read(Connection& c) {
    c.buffer += c.socket->readAll();
    if (!c.upgraded) {
      const qsizetype end = c.buffer.indexOf("\r\n\r\n");
      if (end < 0 || !completeHandshake) return;
      const QByteArray head = c.buffer.left(end);
      c.buffer.remove(0, end + 4);
      QByteArray key;
      const QList<QByteArray> lines = head.split('\n');
      if (!lines.isEmpty()) c.path = QString::fromLatin1(lines[0].split(' ').value(1));
      for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key")
          key = line.mid(colon + 1).trimmed();
      }
      const QByteArray accept =
          QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
              .toBase64();
      c.socket->write(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept + "\r\n\r\n");
      c.upgraded = true;
    }
    // Client frames: FIN+opcode, MASK+length, [extended length], mask, payload.
    for (;;) {
      if (c.buffer.size() < 2) return;
      const quint8 b0 = quint8(c.buffer[0]);
      const quint8 b1 = quint8(c.buffer[1]);
      quint64 length = b1 & 0x7f;
      qsizetype offset = 2;
      if (length == 126) {
        if (c.buffer.size() < 4) return;
        length = qFromBigEndian<quint16>(c.buffer.constData() + 2);
        offset = 4;
      } else if (length == 127) {
        if (c.buffer.size() < 10) return;
        length = qFromBigEndian<quint64>(c.buffer.constData() + 2);
        offset = 10;
      }
      const bool masked = b1 & 0x80;
      const qsizetype need = offset + (masked ? 4 : 0) + qsizetype(length);
      if (c.buffer.size() < need) return;
      QByteArray payload = c.buffer.mid(offset + (masked ? 4 : 0), qsizetype(length));
      if (masked) {
        for (qsizetype i = 0; i < payload.size(); ++i)
          payload[i] = char(payload[i] ^ c.buffer[offset + (i % 4)]);
      }
      c.buffer.remove(0, need);
      switch (b0 & 0x0f) {
        case 0x1:
          c.texts.push_back(payload);
          break;
        case 0x8:
          c.closeCodeReceived = payload.size() >= 2 ? qFromBigEndian<quint16>(payload.constData()) : 1005;
          break;
        case 0x9:
          ++c.pings;
          if (answerPings) writeFrame(c, 0xA, payload);
          break;
        default:
          break;
      }
    }
  }

  void writeFrame(Connection& c, quint8 opcode, const QByteArray& payload) {
    if (!c.socket) return;
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    if (payload.size() < 126) {
      frame.append(char(payload.size()));
    } else if (payload.size() <= 0xffff) {
      frame.append(char(126));
      QByteArray len(2, '\0');
      qToBigEndian(quint16(payload.size()), len.data());
      frame.append(len);
    } else {
      frame.append(char(127));
      QByteArray len(8, '\0');
      qToBigEndian(quint64(payload.size()), len.data());
      frame.append(len);
    }
    frame.append(payload);
    c.socket->write(frame);
  }

  QTcpServer server_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace qm::test
