#include "HttpRefusal.h"

#include <QSslSocket>

namespace qm {

namespace {

// A request's head is a few hundred bytes; more is not a WebSocket client.
constexpr qsizetype kMaxRequestBytes = 16 * 1024;

}  // namespace

HttpRefusal::HttpRefusal(QTcpSocket* socket, const QString& reason,
                         const std::optional<QSslConfiguration>& tls, Scheduler& scheduler, Duration grace,
                         std::function<void(HttpRefusal*)> done, QObject* parent)
    : QObject(parent), socket_(socket), done_(std::move(done)) {
  const QByteArray body = reason.toUtf8() + '\n';
  response_ =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: " +
      QByteArray::number(body.size()) +
      "\r\n"
      "Retry-After: 10\r\n"
      "Connection: close\r\n\r\n" +
      body;
  socket->setParent(this);
  connect(socket, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState) finish();
  });
  connect(socket, &QIODevice::readyRead, this, &HttpRefusal::readRequest);
  grace_ = scheduler.after(grace, [this] { abort(); });
  if (auto* ssl = qobject_cast<QSslSocket*>(socket); ssl && tls) {
    ssl->setSslConfiguration(*tls);
    ssl->startServerEncryption();
  }
}

HttpRefusal::~HttpRefusal() {
  if (socket_) socket_->disconnect(this);
}

void HttpRefusal::abort() {
  if (socket_) socket_->abort();
  finish();
}

void HttpRefusal::readRequest() {
  if (!socket_ || answered_) {
    if (socket_) socket_->readAll();
    return;
  }
  request_ += socket_->readAll();
  // Answered once the request is read in full, so that closing leaves
  // nothing unread behind (which would reset the connection and could
  // destroy the answer before the client reads it).
  if (!request_.contains("\r\n\r\n")) {
    if (request_.size() > kMaxRequestBytes) abort();
    return;
  }
  answered_ = true;
  request_.clear();
  socket_->write(response_);
  socket_->disconnectFromHost();
}

void HttpRefusal::finish() {
  if (finished_) return;
  finished_ = true;
  grace_.reset();
  if (auto done = std::move(done_)) done(this);
}

}  // namespace qm
