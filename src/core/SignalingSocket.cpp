#include "core/SignalingSocket.h"

#include <QAbstractSocket>
#include <QWebSocket>

#include <utility>

namespace qm {

QtSignalingSocket::QtSignalingSocket(qsizetype maxIncomingBytes, QObject* parent)
    : SignalingSocket(parent), socket_(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)) {
  socket_->setMaxAllowedIncomingMessageSize(quint64(maxIncomingBytes));
  socket_->setMaxAllowedIncomingFrameSize(quint64(maxIncomingBytes));

  connect(socket_, &QWebSocket::textMessageReceived, this,
          [this](const QString& text) { emit messageReceived(text.toUtf8()); });
  connect(socket_, &QWebSocket::binaryMessageReceived, this,
          [this](const QByteArray& bytes) { emit messageReceived(bytes); });
  connect(socket_, &QWebSocket::pong, this, [this] { emit pongReceived(); });
  connect(socket_, &QWebSocket::connected, this, [this] {
    opened_ = true;
    for (const QString& text : std::exchange(unsent_, {})) write(text);
  });
  // A failing socket may emit an error, then disconnected, or only one of
  // them. Both lead to one report, posted so that a close frame that arrives
  // in the same read is reflected in the close code.
  connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
          [this](QAbstractSocket::SocketError) {
            if (!hadError_) {
              hadError_ = true;
              errorText_ = socket_->errorString();
            }
            QMetaObject::invokeMethod(this, &QtSignalingSocket::reportClosed, Qt::QueuedConnection);
          });
  connect(socket_, &QWebSocket::disconnected, this, [this] {
    QMetaObject::invokeMethod(this, &QtSignalingSocket::reportClosed, Qt::QueuedConnection);
  });
}

QtSignalingSocket::~QtSignalingSocket() {
  abort(QWebSocketProtocol::CloseCodeGoingAway);
}

void QtSignalingSocket::open(const QUrl& url) {
  socket_->open(url);
}

void QtSignalingSocket::sendText(const QString& text) {
  if (ended_) return;
  if (!opened_) {
    // Still opening: it goes out, in order, once the handshake is done, and
    // is dropped with the socket if that never happens.
    unsent_.append(text);
    return;
  }
  write(text);
}

void QtSignalingSocket::write(const QString& text) {
  if (socket_->state() != QAbstractSocket::ConnectedState) {
    emit sendFailed(QStringLiteral("the connection is not open"));
    return;
  }
  if (socket_->sendTextMessage(text) <= 0 && !text.isEmpty()) emit sendFailed(socket_->errorString());
}

void QtSignalingSocket::ping() {
  // A ping written before the handshake completes would land in the HTTP
  // exchange; without one the next tick finds no pong and gives up, which
  // bounds the handshake too.
  if (!ended_ && socket_->state() == QAbstractSocket::ConnectedState) socket_->ping();
}

void QtSignalingSocket::abort(quint16 closeCode) {
  if (ended_) return;
  ended_ = true;
  unsent_.clear();
  socket_->disconnect(this);
  // close() would wait for the other side's close frame, which on a dead path
  // never comes: send ours as far as the kernel takes it, then drop the link.
  if (socket_->state() == QAbstractSocket::ConnectedState) {
    socket_->close(QWebSocketProtocol::CloseCode(closeCode));
    socket_->flush();
  }
  socket_->abort();
}

void QtSignalingSocket::reportClosed() {
  if (ended_) return;
  ended_ = true;
  unsent_.clear();
  socket_->disconnect(this);
  const int code = socket_->closeCode();
  QString description;
  if (hadError_) {
    description = errorText_;
  } else {
    description = QStringLiteral("closed with code %1").arg(code);
    const QString reason = socket_->closeReason();
    if (!reason.isEmpty()) description += QStringLiteral(" (") + reason + QStringLiteral(")");
  }
  socket_->abort();
  emit closed(description, code);
}

}  // namespace qm
