/*
 * Builds two network namespaces joined only by an emulated line, and runs code or programs inside
 * them. A holder process keeps each namespace alive; the constructor creates a TUN device in each,
 * opens both and hands them to a TunLine. If a step fails, the reason goes into unavailable_ and
 * the constructor stops there. A Bridge can then make one loopback port of this process reachable
 * on the loopback of both namespaces, copying bytes on its own thread.
 */
#include "LineNetwork.h"

#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::e2e {

namespace {

// Both devices can bear the same name because each is in a namespace of its own.
constexpr const char* kDevice = "qmline";

int indexOf(LineNetwork::Side side) {
  return side == LineNetwork::Side::A ? 0 : 1;
}

sockaddr_in loopback(quint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Writes all of `data`, waiting (bounded) while the socket's buffer is full.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here; otherwise SIGPIPE
    // could end the whole process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The bridge's one thread waits here, so a slow receiver holds up the other pairs too, for
      // at most 5 seconds per wait. After that the write counts as failed and pass() reports the
      // pair as done.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Joins connections made to listeners inside the namespaces to the same port
// on this process's loopback, on one thread.
class LineNetwork::Bridge {
 public:
  Bridge(std::vector<int> listeners, quint16 port)
      : listeners_(std::move(listeners)), port_(port), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, when the members that run() uses have been initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~Bridge() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
    // pairs_ has no lock, so it may be touched here only once the thread has ended.
    thread_.join();
    for (int fd : listeners_) close(fd);
    for (const Pair& p : pairs_) {
      close(p.inner);
      close(p.outer);
    }
    close(wake_);
  }

 private:
  struct Pair {
    int inner;  // accepted inside a namespace
    int outer;  // to this process's loopback
  };

  void run() {
    for (;;) {
      // Built anew in each round because connections come and go. The zeroed revents make an
      // interrupted poll() read as nothing ready.
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (const Pair& p : pairs_) {
        fds.push_back({p.inner, POLLIN, 0});
        fds.push_back({p.outer, POLLIN, 0});
      }
      if (poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      size_t at = 1;
      for (int listener : listeners_)
        if (fds[at++].revents & POLLIN) accepted(listener);
      std::vector<Pair> kept;
      for (const Pair& p : pairs_) {
        const short inner = fds[at++].revents, outer = fds[at++].revents;
        // A hangup or an error, not only data, leads to pass() as well, where recv() shows whether
        // the connection is over.
        const bool open = (!inner || pass(p.inner, p.outer)) && (!outer || pass(p.outer, p.inner));
        if (open) {
          kept.push_back(p);
        } else {
          close(p.inner);
          close(p.outer);
        }
      }
      pairs_ = std::move(kept);
    }
  }

  void accepted(int listener) {
    const int inner = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (inner < 0) return;
    // Made on this thread, so in this process's own network.
    const int outer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port_);
    // The connect blocks, and the socket becomes non-blocking only afterwards. If nothing listens
    // on the port, the inner connection is closed, so the program in the namespace sees its
    // connection end.
    if (outer < 0 || connect(outer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close(inner);
      if (outer >= 0) close(outer);
      return;
    }
    fcntl(outer, F_SETFL, fcntl(outer, F_GETFL) | O_NONBLOCK);
    pairs_.push_back({inner, outer});
  }

  // Moves what `from` has to `to`; false once either end is done.
  static bool pass(int from, int to) {
    // One read for each event, so that a busy connection cannot keep the thread to itself; poll()
    // reports the rest again.
    char buffer[16384];
    const ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    return n > 0 && writeAll(to, buffer, size_t(n));
  }

  std::vector<int> listeners_;
  const quint16 port_;
  int wake_;
  std::vector<Pair> pairs_;  // the bridge's thread only
  std::thread thread_;
};

LineNetwork::LineNetwork() {
  // Loopback, no IPv6 (the line carries IPv4 alone), and a TUN device whose
  // far end is the other side's address. The device stays while the
  // namespace does; the line opens it below.
  const char* const addresses[2][2] = {{kAddressA, kAddressB}, {kAddressB, kAddressA}};
  for (int i = 0; i < 2; ++i) {
    // Each command runs only if the one before succeeded, so "up" means that all is ready. The
    // final exec keeps the process id, and cat then holds the namespace until its input is closed.
    const QString setUp =
        QStringLiteral(
            "ip link set lo up && echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
            "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && "
            "ip tuntap add dev %1 mode tun && ip addr add %2 peer %3 dev %1 && "
            "ip link set %1 up && echo up && exec cat")
            .arg(QLatin1String(kDevice), QLatin1String(addresses[i][0]), QLatin1String(addresses[i][1]));
    QProcess& holder = holders_[i];
    holder.start("/usr/bin/unshare", {"--net", "--", "/bin/sh", "-c", setUp});
    // A holder that exits early ends the wait at once rather than after 30 seconds, and the
    // missing "up" line marks the failure.
    const bool up =
        holder.waitForStarted(10000) &&
        QTest::qWaitFor([&] { return holder.canReadLine() || holder.state() != QProcess::Running; }, 30000) &&
        holder.readLine() == "up\n";
    if (!up) {
      unavailable_ = "no network namespace with a TUN device of our own here: " +
                     QString::fromLocal8Bit(holder.readAllStandardError()).trimmed();
      return;
    }
    namespaces_[i] = open(QStringLiteral("/proc/%1/ns/net").arg(holder.processId()).toLocal8Bit().constData(),
                          O_RDONLY | O_CLOEXEC);
    if (namespaces_[i] < 0) {
      unavailable_ = QStringLiteral("cannot open the network namespace: %1")
                         .arg(QString::fromLocal8Bit(strerror(errno)));
      return;
    }
  }
  int tun[2];
  for (int i = 0; i < 2; ++i) {
    // Descriptors belong to the whole process, so this one outlives the short thread that opened
    // it. Failures come back as a negative errno, which cannot be mistaken for a descriptor.
    tun[i] = inside(i == 0 ? Side::A : Side::B, [] {
      const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) return -errno;
      ifreq request{};
      // IFF_NO_PI leaves out the header before each packet, as TunLine expects; with it, the line
      // would count extra bytes for every packet.
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
      if (ioctl(fd, TUNSETIFF, &request) != 0) {
        // Saved first, because close() may change errno.
        const int error = errno;
        close(fd);
        return -error;
      }
      return fd;
    });
    if (tun[i] < 0) {
      // No TunLine owns the first descriptor yet, so it has to be closed here.
      if (i == 1) close(tun[0]);
      unavailable_ =
          QStringLiteral("cannot open the TUN device: %1").arg(QString::fromLocal8Bit(strerror(-tun[i])));
      return;
    }
  }
  line_ = std::make_unique<TunLine>(tun[0], tun[1]);
}

LineNetwork::~LineNetwork() {
  // The threads of the bridge and the line end first, while the namespaces they work with still
  // exist.
  bridge_.reset();
  line_.reset();
  for (int fd : namespaces_)
    if (fd >= 0) close(fd);
  for (QProcess& holder : holders_) {
    if (holder.state() == QProcess::NotRunning) continue;
    // End of input makes cat exit, and the holder with it; kill() is for one that has not ended
    // after 5 seconds.
    holder.closeWriteChannel();
    if (!holder.waitForFinished(5000)) {
      holder.kill();
      holder.waitForFinished(5000);
    }
  }
}

QStringList LineNetwork::prefix(Side side) const {
  // The head of a command line: the program and arguments put after "--" run in that side's
  // namespace.
  return {"/usr/bin/nsenter",
          QStringLiteral("--net=/proc/%1/ns/net").arg(holders_[indexOf(side)].processId()), "--"};
}

// The caller waits while `fn` runs on another thread, so `fn` may use the caller's locals by
// reference but must not depend on the calling thread. If the namespace cannot be entered, `fn`
// does not run and the result is a negative errno.
int LineNetwork::inside(Side side, const std::function<int()>& fn) const {
  int result = -EINVAL;
  const int ns = namespaces_[indexOf(side)];
  // setns() moves the calling thread alone; this one ends right after.
  std::thread([&] { result = setns(ns, CLONE_NEWNET) == 0 ? fn() : -errno; }).join();
  return result;
}

bool LineNetwork::bridgeLoopbackPort(quint16 port) {
  if (!unavailable_.isEmpty()) return false;
  std::vector<int> listeners;
  for (Side side : {Side::A, Side::B}) {
    // A socket stays in the namespace where it was made, so the bridge's thread can accept from it
    // without entering that namespace.
    const int fd = inside(side, [port] {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) return -errno;
      const int on = 1;
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in at = loopback(port);
      if (bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(s, 16) != 0) {
        const int error = errno;
        close(s);
        return -error;
      }
      return s;
    });
    // Both sides or neither: if side B fails, side A's listener is closed again and an earlier
    // bridge stays as it was.
    if (fd < 0) {
      for (int l : listeners) close(l);
      return false;
    }
    listeners.push_back(fd);
  }
  // The bridge now owns the listeners. A call with a different port replaces the earlier bridge
  // and ends its connections.
  bridge_ = std::make_unique<Bridge>(std::move(listeners), port);
  return true;
}

}  // namespace qm::e2e
