/*
 * Answers a connection with a prepared 503 and closes it. Incoming bytes are gathered until
 * HttpHead finds the end of the request's head, then the response is written and an orderly
 * disconnect begins. The socket becoming unconnected, the grace timer and abort() all lead to
 * finish(), which lets only the first of them report.
 */
#include "HttpRefusal.h"

#include <QSslSocket>

namespace qm {

QByteArray HttpRefusal::response(const QByteArray& status, const QString& text, bool retryLater) {
  const QByteArray body = text.toUtf8() + '\n';
  return "HTTP/1.1 " + status +
         "\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         QByteArray::number(body.size()) + "\r\n" + (retryLater ? "Retry-After: 10\r\n" : "") +
         "Connection: close\r\n\r\n" + body;
}

HttpRefusal::HttpRefusal(QTcpSocket* socket, const QString& reason,
                         const std::optional<QSslConfiguration>& tls, Scheduler& scheduler, Duration grace,
                         std::function<void(HttpRefusal*)> done, QObject* parent)
    : QObject(parent),
      socket_(socket),
      response_(response("503 Service Unavailable", reason, true)),
      done_(std::move(done)) {
  socket->setParent(this);
  // One byte more than the bound, so a single full read is enough for scan() to tell that a head
  // is too large.
  socket->setReadBufferSize(HttpHead::kMaxBytes + 1);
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
  // The socket is a child and is deleted only after this class's members are gone, so its signals
  // are cut first.
  if (socket_) socket_->disconnect(this);
}

void HttpRefusal::abort() {
  if (socket_) socket_->abort();
  // Needed when the socket is gone or already unconnected and no state change comes; otherwise
  // finished_ makes it a no-op.
  finish();
}

void HttpRefusal::readRequest() {
  if (!socket_ || answered_) {
    // What arrives after the answer is read and dropped, so it does not lie unread at the close.
    if (socket_) socket_->readAll();
    return;
  }
  request_ += socket_->readAll();
  // Answered once the request is read in full, so that closing leaves
  // nothing unread behind (which would reset the connection and could
  // destroy the answer before the client reads it).
  switch (head_.scan(request_)) {
    case HttpHead::State::Incomplete:
      return;
    case HttpHead::State::TooLarge:
      abort();
      return;
    case HttpHead::State::Complete:
      break;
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
