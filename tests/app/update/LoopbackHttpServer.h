/*
 * Answers requests from signal handlers, so the thread that owns the server must run its event
 * loop while a test waits for a reply. The bytes of a connection gather in pending_ until the
 * header is complete; serve() then counts the hit, looks up the path, writes one reply and hangs
 * up. Call route() before fetching url(), as an unknown path gets a 404.
 */
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A small HTTP/1.1 server on 127.0.0.1 for the update tests: answers GET
// requests from a table of paths, one request per connection.
class LoopbackHttpServer : public QObject {
 public:
  enum class Mode {
    whole,      // the body as it is
    truncated,  // announces the whole body, sends half of it and hangs up
    redirect,   // 302 to the address in the body
  };
  struct Route {
    QByteArray body;
    Mode mode = Mode::whole;
  };

  LoopbackHttpServer() {
    // With no port given the system picks a free one, which url() reads back.
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One signal can stand for several waiting connections.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  bool listening() const { return server_.isListening(); }
  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }
  void route(const QString& path, QByteArray body, Mode mode = Mode::whole) {
    routes_.insert(path, Route{std::move(body), mode});
  }
  int hits(const QString& path) const { return hits_.value(path); }

 private:
  void serve(QTcpSocket* socket) {
    QByteArray& request = pending_[socket];
    request += socket->readAll();
    const qsizetype end = request.indexOf("\r\n\r\n");
    // The header can arrive in pieces; the rest brings another readyRead.
    if (end < 0) return;
    const QList<QByteArray> first = request.left(request.indexOf("\r\n")).split(' ');
    // `request` refers into pending_ and dies here, so `first` was split off before.
    pending_.remove(socket);
    const QString path = first.size() >= 2 ? QString::fromLatin1(first[1]) : QString();
    // Counted before the lookup, so paths without a route have hits too.
    hits_[path] += 1;
    const auto it = routes_.constFind(path);
    QByteArray response;
    if (it == routes_.constEnd()) {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (it->mode == Mode::redirect) {
      response = "HTTP/1.1 302 Found\r\nLocation: " + it->body +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 QByteArray::number(it->body.size()) + "\r\nConnection: close\r\n\r\n";
      // The length announced is that of the whole body: for 10 bytes, 10 are promised and 5 sent.
      response += it->mode == Mode::truncated ? it->body.left(it->body.size() / 2) : it->body;
    }
    socket->write(response);
    // Closes only after the written bytes have gone out.
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  QHash<QString, Route> routes_;
  QHash<QString, int> hits_;
  QHash<QTcpSocket*, QByteArray> pending_;
};
