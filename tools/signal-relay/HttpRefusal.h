#pragma once

#include "HttpHead.h"
#include "core/Clock.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>

#include <functional>
#include <optional>

namespace qm {

// A connection the relay will not serve, answered before any upgrade:
// "HTTP/1.1 503 Service Unavailable" with the reason as its text, once the
// request has arrived (over TLS, once the handshake is done), and then
// closed. A client that sends nothing, or does not read, is dropped after
// `grace`, one whose request's head passes HttpHead's bound at once; either
// way `done` runs once, when the connection is gone (never from within the
// constructor).
class HttpRefusal : public QObject {
 public:
  // Takes the socket, connected and not yet read from.
  HttpRefusal(QTcpSocket* socket, const QString& reason, const std::optional<QSslConfiguration>& tls,
              Scheduler& scheduler, Duration grace, std::function<void(HttpRefusal*)> done,
              QObject* parent = nullptr);
  ~HttpRefusal() override;

  // Ends it now, without an answer.
  void abort();

  // An answer with this status ("503 Service Unavailable") and text, and
  // "Retry-After: 10" when `retryLater`.
  static QByteArray response(const QByteArray& status, const QString& text, bool retryLater);

 private:
  void readRequest();
  void finish();

  QPointer<QTcpSocket> socket_;
  QByteArray response_;
  QByteArray request_;
  HttpHead head_;
  bool answered_ = false;
  bool finished_ = false;
  Timer grace_;
  std::function<void(HttpRefusal*)> done_;
};

}  // namespace qm
