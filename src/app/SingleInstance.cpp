#include "app/SingleInstance.h"

#include "core/AppConfig.h"
#include "core/Log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace qm::app {

namespace {

// A request is one short line; anything longer is not from us.
constexpr qint64 kMaxRequest = 64;
constexpr char kReceipt[] = "ok\n";

QString runtimeDirectory(QString given) {
  if (!given.isEmpty()) return given;
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// Short enough for a socket path (108 bytes) under any runtime directory.
QString defaultKey() {
  const QByteArray hash = QCryptographicHash::hash(applicationId().toUtf8(), QCryptographicHash::Sha256);
  return QStringLiteral("quillomere-") + QString::fromLatin1(hash.toHex().left(16));
}

QString defaultDataDirectory() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).absolutePath();
}

}  // namespace

SingleInstance::SingleInstance(QString runtimeDirectoryPath, QObject* parent)
    : SingleInstance(std::move(runtimeDirectoryPath), defaultKey(), parent, defaultDataDirectory()) {}

SingleInstance::SingleInstance(QString runtimeDirectoryPath, const QString& key, QObject* parent,
                               QString dataDirectory)
    : QObject(parent), dataDirectory_(std::move(dataDirectory)) {
  const QDir dir(runtimeDirectory(std::move(runtimeDirectoryPath)));
  socketPath_ = dir.filePath(key + QStringLiteral(".socket"));
  lockPath_ = dir.filePath(key + QStringLiteral(".lock"));
}

SingleInstance::~SingleInstance() {
  if (server_) {
    server_->close();  // removes the socket file
    delete server_;
  }
  if (lockFd_ >= 0) close(lockFd_);  // the lock goes with the descriptor
}

bool SingleInstance::claim() {
  if (lockFd_ >= 0) return true;
  // Close-on-exec: a program we start (a relaunch) must not inherit the lock.
  const QByteArray path = QFile::encodeName(lockPath_);
  const int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = QStringLiteral("cannot open %1: %2").arg(lockPath_, QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      error_ = QStringLiteral("cannot lock %1: %2").arg(lockPath_, QString::fromLocal8Bit(strerror(errno)));
    close(fd);
    return false;
  }
  lockFd_ = fd;
  // Whose program this is, for a later launch to say; it serves nothing
  // else, so a failure to write it changes nothing.
  const QByteArray whose = QFile::encodeName(dataDirectory_) + '\n';
  if (ftruncate(fd, 0) == 0 && ::write(fd, whose.constData(), size_t(whose.size())) != whose.size())
    log::host("single instance: cannot write " + lockPath_);
  // Whatever socket file is there was left by a launch that no longer holds
  // the lock.
  QLocalServer::removeServer(socketPath_);
  server_ = new QLocalServer;
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
  if (!server_->listen(socketPath_)) {
    // Still the only instance: it just cannot be reached by later launches.
    error_ = server_->errorString();
    log::host("single instance: cannot listen on " + socketPath_ + ": " + error_);
  }
  return true;
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequest) socket->abort();
        return;
      }
      const QByteArray request = socket->readLine(kMaxRequest + 1).trimmed();
      socket->write(kReceipt);
      socket->disconnectFromServer();
      emit requested(request);
    });
  }
}

QString SingleInstance::runningDataDirectory() const {
  QFile lock(lockPath_);
  if (!lock.open(QIODevice::ReadOnly)) return {};
  const QByteArray line = lock.read(4096);
  if (!line.endsWith('\n')) return {};
  return QFile::decodeName(line.chopped(1));
}

bool SingleInstance::forward(const QByteArray& request, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  // The first launch may have taken the lock a moment ago and not be
  // listening yet: try again until the deadline.
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
      socket.write(request + '\n');
      if (!socket.waitForBytesWritten(int(std::max<qint64>(deadline.remainingTime(), 1)))) return false;
      while (!socket.canReadLine()) {
        if (deadline.hasExpired() ||
            !socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1))))
          return false;
      }
      return socket.readLine(kMaxRequest) == kReceipt;
    }
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
}

}  // namespace qm::app
