// The relay's connections: accepting or refusing them, the sign-in deadline,
// pings, what waits to be written to them, and closing and dropping them.
#include "SignalRelay.h"

#include "HttpRefusal.h"
#include "RelaySocket.h"
#include "SignalRelayDetail.h"
#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/ServerMessage.h"
#include "core/Wire.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QScopedValueRollback>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace qm {

using namespace relay_detail;

namespace {

// The socket's frame reader needs a whole frame in its buffer, so a slice
// holds the largest frame.
constexpr qint64 kReadSlice = kMaxSignalingMessageBytes + 1024;

// What connections are counted by per address: the address, or for IPv6 the
// /64 network, which one client commonly holds whole.
QString addressKey(const QHostAddress& address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  if (isV4) return QHostAddress(v4).toString();
  Q_IPV6ADDR v6 = address.toIPv6Address();
  std::fill(std::begin(v6.c) + 8, std::end(v6.c), quint8(0));
  return QHostAddress(v6).toString() + QStringLiteral("/64");
}

QString endpointKey(const QHostAddress& address, quint16 port) {
  return address.toString() + u'|' + QString::number(port);
}

// How soon after a connection goes what it took is handed back to the
// system; the connections that go meanwhile are handed back with it.
constexpr Duration kReturnDelay = 1s;

QString secondsText(Duration d) {
  return QString::number(toSeconds(d), 'g', 3);
}

}  // namespace

SignalRelay::Limits SignalRelay::Limits::forOpenFiles(qint64 openFiles) {
  // The program's own files: standard streams, the listening socket, event
  // and signal descriptors, what the TLS library opens.
  constexpr qint64 kOwnFiles = 64;
  Limits limits;
  limits.connections = int(std::clamp<qint64>(openFiles - kOwnFiles, 16, limits.connections));
  limits.refusing = std::max(1, std::min(limits.refusing, limits.connections / 8));
  const int served = limits.connections - limits.refusing;
  limits.connectionsPerAddress = std::max(1, std::min(limits.connectionsPerAddress, served / 4));
  limits.strangers = std::max(1, std::min(limits.strangers, served / 4));
  limits.strangersPerAddress =
      std::min({limits.strangersPerAddress, limits.strangers, limits.connectionsPerAddress});
  return limits;
}

qint64 SignalRelay::Limits::addressShare(qint64 total) const {
  const qint64 served = std::max(1, connections - refusing);
  return std::max<qint64>(1, total * std::min<qint64>(connectionsPerAddress, served) / served);
}

void SignalRelay::incoming(int descriptor, const QHostAddress& from) {
  // Decided on the bare descriptor: under a flood most connections are
  // closed again at once, and cost no more than that.
  const QString address = addressKey(from);
  const auto reason = refusal(address);
  if (reason) {
    refusals_.note([&] {
      return QStringLiteral("%1 (%2 open, %3 of them from %4; %5 not signed in, %6 of those from %4)")
          .arg(*reason)
          .arg(peers_.size())
          .arg(connectionsFrom_.value(address))
          .arg(address)
          .arg(strangers_)
          .arg(strangersFrom_.value(address));
    });
    if (int(refusing_.size()) >= limits_.refusing) {
      ::close(descriptor);
      return;
    }
  }
  QTcpSocket* socket = RelaySocket::create(options_.tls.has_value(), this);
  if (!socket->setSocketDescriptor(descriptor)) {
    ::close(descriptor);
    delete socket;
    return;
  }
  if (reason) {
    refuse(socket, *reason);
    return;
  }

  auto* peer = new Peer;
  peer->address = address;
  peer->endpoint = endpointKey(socket->peerAddress(), socket->peerPort());
  peer->tcp = socket;
  peers_.insert(peer);
  upgrading_.insert(peer->endpoint, peer);
  ++connectionsFrom_[address];
  ++strangers_;
  ++strangersFrom_[address];
  peer->deadline = scheduler_.after(limits_.signInDeadline, [this, peer] { expire(peer); });
  connect(socket, &QAbstractSocket::stateChanged, peer, [this, peer](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState) gone(peer);
  });
  // Every layer's writes are seen as they are made, and what the kernel
  // takes as it does.
  RelaySocket::of(socket).onWrite = [this, guard = QPointer<Peer>(peer)] {
    if (guard) queueChanged(guard);
  };
  connect(socket, &QIODevice::bytesWritten, peer, [this, peer] { queueChanged(peer); });
  if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
    connect(ssl, &QSslSocket::encryptedBytesWritten, peer, [this, peer] { queueChanged(peer); });
    ssl->setSslConfiguration(*options_.tls);
    connect(ssl, &QSslSocket::encrypted, peer, [this, peer] { awaitHead(peer); });
    ssl->startServerEncryption();
  } else {
    awaitHead(peer);
  }
}

void SignalRelay::awaitHead(Peer* peer) {
  // The WebSocket server looks for the end of the request's head in all of
  // it each time a piece comes, and takes up to 800 KB: a request sent a
  // byte at a time would cost it time in the square of its size. It gets
  // the request once its head is whole here, and within the bound.
  peer->tcp->setReadBufferSize(HttpHead::kMaxBytes + 1);
  connect(peer->tcp, &QIODevice::readyRead, peer, [this, peer] { readHead(peer); });
  readHead(peer);
}

void SignalRelay::readHead(Peer* peer) {
  QTcpSocket* socket = peer->tcp;
  if (!socket || peer->handedOver || peer->retired) return;
  switch (peer->head.scan(socket->peek(std::min(socket->bytesAvailable(), HttpHead::kMaxBytes + 1)))) {
    case HttpHead::State::Incomplete:
      return;
    case HttpHead::State::TooLarge:
      refuseHead(peer);
      return;
    case HttpHead::State::Complete:
      break;
  }
  disconnect(socket, &QIODevice::readyRead, peer, nullptr);
  socket->setReadBufferSize(0);
  peer->handedOver = true;
  server_->handleConnection(socket);
}

void SignalRelay::refuseHead(Peer* peer) {
  closings_.note([&] {
    return QStringLiteral("a request's head larger than %1 bytes from %2")
        .arg(HttpHead::kMaxBytes)
        .arg(peer->address);
  });
  peer->retired = true;
  QPointer<QTcpSocket> socket = peer->tcp;
  // What the client still sends is read and let go, and its side stays
  // open until the answer has gone: closed with something unread, the
  // connection would be reset, and the answer could be lost with it.
  disconnect(socket, &QIODevice::readyRead, peer, nullptr);
  connect(socket, &QIODevice::readyRead, peer, [socket] { socket->skip(socket->bytesAvailable()); });
  const auto closeOnceSent = [socket] {
    if (socket && RelaySocket::of(socket).waiting() == 0)
      ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
  };
  connect(socket, &QIODevice::bytesWritten, peer, closeOnceSent);
  if (auto* ssl = qobject_cast<QSslSocket*>(socket.data()))
    connect(ssl, &QSslSocket::encryptedBytesWritten, peer, closeOnceSent);
  socket->write(HttpRefusal::response(
      "431 Request Header Fields Too Large",
      QStringLiteral("The request's head is larger than %1 bytes.").arg(HttpHead::kMaxBytes), false));
  socket->skip(socket->bytesAvailable());
  peer->linger = scheduler_.after(kCloseGrace, [socket] {
    if (socket) socket->abort();
  });
}

std::optional<QString> SignalRelay::refusal(const QString& address) const {
  if (int(peers_.size()) >= limits_.connections - limits_.refusing)
    return QStringLiteral("Too many connections.");
  if (connectionsFrom_.value(address) >= limits_.connectionsPerAddress)
    return QStringLiteral("Too many connections from this address.");
  if (strangers_ >= limits_.strangers) return QStringLiteral("Too many connections have not signed in.");
  if (strangersFrom_.value(address) >= limits_.strangersPerAddress)
    return QStringLiteral("Too many connections from this address have not signed in.");
  return std::nullopt;
}

void SignalRelay::refuse(QTcpSocket* socket, const QString& reason) {
  auto* refusal = new HttpRefusal(
      socket, reason, options_.tls, scheduler_, kCloseGrace,
      [this](HttpRefusal* done) {
        refusing_.remove(done);
        done->deleteLater();
      },
      this);
  refusing_.insert(refusal);
}

void SignalRelay::upgraded() {
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    Peer* peer = upgrading_.take(endpointKey(socket->peerAddress(), socket->peerPort()));
    if (!peer) {  // already gone
      socket->abort();
      socket->deleteLater();
      continue;
    }
    peer->endpoint.clear();
    peer->socket = socket;
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxSignalingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(kMaxSignalingMessageBytes));
    // What is read from one client at a time: a burst of many messages is
    // handled a slice at a time, with the other connections served in
    // between, and what a client sends faster than it is handled waits in
    // the kernel instead of in our memory.
    socket->setReadBufferSize(kReadSlice);
    connect(socket, &QWebSocket::textMessageReceived, peer,
            [this, peer](const QString& text) { read(peer, text.toUtf8()); });
    connect(socket, &QWebSocket::binaryMessageReceived, peer,
            [this, peer](const QByteArray& bytes) { read(peer, bytes); });
    // Only the answer to our own ping: a pong can be sent without reading.
    connect(socket, &QWebSocket::pong, peer, [peer](quint64, const QByteArray& payload) {
      if (!peer->ping.isEmpty() && payload == peer->ping) peer->heard = true;
    });

    if (socket->requestUrl().path() != QLatin1String("/v1/ws")) {
      closePeer(peer, kPolicyViolation, QStringLiteral("unknown path"));
      continue;
    }
    const auto nonce = crypto::randomBytes(32);
    if (!nonce) {  // nothing to sign in with safely
      closePeer(peer, QWebSocketProtocol::CloseCodeAbnormalDisconnection, QStringLiteral("no randomness"));
      continue;
    }
    peer->nonce = base64::encode(*nonce);
    send(peer, ServerMessage(ServerMessage::Hello{peer->nonce}));
  }
}

void SignalRelay::read(Peer* peer, const QByteArray& bytes) {
  const QScopedValueRollback<Peer*> reading(reading_, peer);
  receive(peer, bytes);
}

void SignalRelay::queueChanged(Peer* peer) {
  if (!peers_.contains(peer) || !peer->tcp || peer->dropping) return;
  RelaySocket& queue = RelaySocket::of(peer->tcp);
  if (queue.waiting() <= limits_.queuedBytes) {
    if (queue.held()) {
      peer->queueDeadline.reset();
      queue.setHeld(false);
    }
    return;
  }
  const auto drop = [this, peer](const QString& how) {
    closings_.note([&] {
      return QStringLiteral("more than %1 bytes waiting to be written to a connection from %2 %3")
          .arg(limits_.queuedBytes)
          .arg(peer->address, how);
    });
    dropLater(peer);
  };
  // Before sign-in nothing it was sent is worth waiting for.
  if (!peer->signedIn) {
    drop(QStringLiteral("that has not signed in"));
    return;
  }
  // What others send it would wait for it, and their messages to everyone
  // else behind them: it goes instead, and they are read on as ever.
  if (reading_ && reading_ != peer) {
    drop(QStringLiteral("that others' messages took past it"));
    return;
  }
  if (queue.held()) return;
  // The answers to its own messages took it there: it is read no more until
  // it has read them.
  queue.setHeld(true);
  peer->queueDeadline = scheduler_.after(limits_.queueDeadline, [this, drop] {
    drop(QStringLiteral("for %1 s").arg(secondsText(limits_.queueDeadline)));
  });
}

void SignalRelay::leaveStrangers(Peer* peer) {
  peer->deadline.reset();
  if (!std::exchange(peer->stranger, false)) return;
  --strangers_;
  const auto from = strangersFrom_.find(peer->address);
  if (--*from == 0) strangersFrom_.erase(from);
}

void SignalRelay::expire(Peer* peer) {
  closings_.note([&] {
    return QStringLiteral("not signed in within %1 s, from %2")
        .arg(secondsText(limits_.signInDeadline), peer->address);
  });
  if (peer->socket && !peer->retired) {
    closePeer(peer, kPolicyViolation, QStringLiteral("sign-in took too long"));
  } else if (peer->socket) {
    peer->socket->abort();
  } else if (peer->tcp) {
    peer->tcp->abort();
  }
}

void SignalRelay::pingSilent() {
  // A device pings every 20 seconds, but a pong goes out without a word to
  // us: so it is asked here, and a connection that answers nothing for
  // kSilentPings rounds is taken for gone (a lid shut, a cable pulled).
  std::vector<QPointer<Peer>> silent;
  for (Peer* peer : std::as_const(peers_)) {
    if (!peer->signedIn || peer->retired || !peer->socket) continue;
    if (std::exchange(peer->heard, false)) {
      peer->silentRounds = 0;
      continue;
    }
    if (++peer->silentRounds >= kSilentPings) {
      silent.emplace_back(peer);
    } else {
      // A fresh payload each time: a client that reads nothing cannot know it.
      const quint64 payload = QRandomGenerator::system()->generate64();
      peer->ping = QByteArray(reinterpret_cast<const char*>(&payload), sizeof payload);
      peer->socket->ping(peer->ping);
    }
  }
  for (const QPointer<Peer>& peer : silent) {
    if (!peer || !peer->socket) continue;
    closings_.note([&] {
      return QStringLiteral("no sign of life for %1 s from a signed-in %2 at %3")
          .arg(secondsText(limits_.pingInterval * kSilentPings),
               peer->role == Role::Host ? QStringLiteral("host") : QStringLiteral("viewer"), peer->address);
    });
    peer->socket->abort();
  }
}

void SignalRelay::closePeer(Peer* peer, quint16 code, const QString& reason) {
  peer->retired = true;
  if (!peer->socket) {
    dropLater(peer);
    return;
  }
  peer->socket->close(QWebSocketProtocol::CloseCode(code), reason);
  QPointer<QWebSocket> socket = peer->socket;
  peer->linger = scheduler_.after(kCloseGrace, [socket] {
    if (socket) socket->abort();
  });
}

void SignalRelay::dropLater(Peer* peer) {
  peer->retired = true;
  if (std::exchange(peer->dropping, true)) return;
  QMetaObject::invokeMethod(
      peer,
      [peer] {
        if (peer->socket) {
          peer->socket->abort();
        } else if (peer->tcp) {
          peer->tcp->abort();
        }
      },
      Qt::QueuedConnection);
}

void SignalRelay::gone(Peer* peer) {
  if (!peers_.remove(peer)) return;
  if (!peer->endpoint.isEmpty() && upgrading_.value(peer->endpoint) == peer)
    upgrading_.remove(peer->endpoint);
  leaveStrangers(peer);
  const auto from = connectionsFrom_.find(peer->address);
  if (--*from == 0) connectionsFrom_.erase(from);
  peer->linger.reset();
  peer->queueDeadline.reset();
  retire(peer);
  if (peer->socket) {
    peer->socket->deleteLater();
  } else if (peer->tcp && !peer->handedOver) {
    peer->tcp->deleteLater();
  }
  peer->deleteLater();
  // malloc keeps what is freed for later blocks, and gives back to the system
  // only the top of its heap: what connections by the thousand took among
  // those that stay would be kept for good.
  if (!returning_) {
    returning_ = scheduler_.after(kReturnDelay, [this] {
      returning_.reset();
      malloc_trim(0);
    });
  }
}

}  // namespace qm
