/*
 * Opens a non-blocking TCP socket with POSIX calls and hands accepted descriptors to onIncoming.
 * listen() binds the socket and attaches a notifier, through which the event loop calls
 * acceptSome() while connections wait. When accepting fails for lack of resources, the notifier is
 * switched off and a timer switches it on again. close() undoes all of this, and listen() starts
 * with it, so listening again replaces the earlier socket.
 */
#include "RelayListener.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace qm {

namespace {

QString lastError() {
  return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

RelayListener::RelayListener(Scheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler) {}

RelayListener::~RelayListener() {
  close();
}

bool RelayListener::listen(const QHostAddress& address, quint16 port, QString* error) {
  close();
  sockaddr_storage bound{};
  socklen_t size = 0;
  // QHostAddress::Any does not report IPv4Protocol, so it takes the IPv6 branch.
  const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&bound);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address.toIPv4Address());
    size = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
    // toUInt() gives 0 for a scope that is empty or an interface name, so only a numeric scope has
    // an effect.
    in6->sin6_scope_id = address.scopeId().toUInt();
    size = sizeof *in6;
  }
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Any address given (QHostAddress::Any) takes IPv4 too; an IPv6 one, IPv6 only.
  const int v6Only = address == QHostAddress(QHostAddress::Any) ? 0 : 1;
  // The chain stops at the first call that fails. getsockname() comes last and overwrites `bound`
  // with the actual address, which is how port 0 turns into the port picked.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (!v4 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&bound), size) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    // Read before ::close(), which may change errno.
    if (error) *error = lastError();
    if (fd >= 0) ::close(fd);
    return false;
  }
  fd_ = fd;
  address_ = QHostAddress(reinterpret_cast<sockaddr*>(&bound));
  port_ = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                   : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &RelayListener::acceptSome);
  return true;
}

void RelayListener::close() {
  resume_.reset();
  // Goes before the descriptor is closed, so that it does not watch a number the system may hand
  // out again.
  delete notifier_;
  notifier_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RelayListener::acceptSome() {
  // fd_ is tested each round because onIncoming may call close().
  for (int i = 0; i < kAcceptBatch && fd_ >= 0; ++i) {
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (onIncoming) {
        onIncoming(fd, QHostAddress(reinterpret_cast<sockaddr*>(&from)));
      } else {
        ::close(fd);
      }
      continue;
    }
    // No connection is left waiting; the notifier fires again when one comes.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // These concern one call or one connection, so the next is tried at once, though each uses up
    // a round of the batch.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // Out of files or memory: the socket stays readable, so waiting is the
    // only way not to spin.
    if (onError) onError(lastError());
    notifier_->setEnabled(false);
    resume_ = scheduler_.after(100ms, [this] {
      if (notifier_) notifier_->setEnabled(true);
    });
    return;
  }
}

}  // namespace qm
