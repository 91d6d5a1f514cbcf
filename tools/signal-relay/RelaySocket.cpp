#include "RelaySocket.h"

#include <QSslSocket>

#include <type_traits>

namespace qm {

namespace {

template <class Base>
class Socket final : public Base, public RelaySocket {
 public:
  explicit Socket(QObject* parent) : Base(parent) {}

  qint64 waiting() const override {
    if constexpr (std::is_same_v<Base, QSslSocket>) {
      // Plain text not yet encrypted, and what is encrypted and not yet sent.
      return Base::bytesToWrite() + Base::encryptedBytesToWrite();
    } else {
      return Base::bytesToWrite();
    }
  }

  // The WebSocket layer reads while this says there is something to read.
  qint64 bytesAvailable() const override { return held_ ? 0 : Base::bytesAvailable(); }

 protected:
  qint64 writeData(const char* data, qint64 size) override {
    const qint64 written = Base::writeData(data, size);
    if (onWrite) onWrite();
    return written;
  }

  void resume() override {
    // Later, not up the stack of whatever released it.
    QMetaObject::invokeMethod(this, [this] { readOn(); }, Qt::QueuedConnection);
  }

 private:
  void readOn() {
    if (held_) return;
    // The layer above reads only when told that there is something.
    if (Base::bytesAvailable() > 0) Q_EMIT this->readyRead();
    if (held_ || Base::state() != QAbstractSocket::ConnectedState) return;
    // The layers below stopped reading from the kernel once their buffers
    // were full, and read again only once drained: restarted now that
    // there is room.
    if constexpr (std::is_same_v<Base, QSslSocket>) Base::flush();
    const qint64 size = Base::readBufferSize();
    Base::setReadBufferSize(0);
    Base::setReadBufferSize(size);
  }
};

}  // namespace

QTcpSocket* RelaySocket::create(bool tls, QObject* parent) {
  if (tls) return new Socket<QSslSocket>(parent);
  return new Socket<QTcpSocket>(parent);
}

RelaySocket& RelaySocket::of(QTcpSocket* socket) {
  return *dynamic_cast<RelaySocket*>(socket);
}

void RelaySocket::setHeld(bool held) {
  if (held_ == held) return;
  held_ = held;
  if (!held) resume();
}

}  // namespace qm
