#pragma once

#include <QTcpSocket>

#include <functional>

namespace qm {

// The socket under one of the relay's connections, plain TCP or TLS, as the
// relay needs it to bound what one client costs:
//  - it counts every byte waiting to go out, whichever layer wrote it: the
//    WebSocket layer answers pings by itself, and TLS keeps its encrypted
//    backlog below that layer;
//  - it can be held: the WebSocket layer above then finds nothing to read,
//    and what the client sends meanwhile waits in the kernel.
class RelaySocket {
 public:
  // A new socket for an accepted connection: a QSslSocket with `tls`.
  static QTcpSocket* create(bool tls, QObject* parent);
  // The relay's own side of a socket create() made.
  static RelaySocket& of(QTcpSocket* socket);

  virtual ~RelaySocket() = default;

  // Bytes written to it and not yet taken by the kernel, in every layer.
  virtual qint64 waiting() const = 0;
  bool held() const { return held_; }
  // Released, the layer above reads on from where it stopped.
  void setHeld(bool held);

  // Runs after each write, from whatever layer wrote.
  std::function<void()> onWrite;

 protected:
  virtual void resume() = 0;
  bool held_ = false;
};

}  // namespace qm
