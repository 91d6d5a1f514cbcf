// The X error scheme: errors are failed operations of the connection that
// caused them, and a lost server breaks the connection without ending us.
#include "platform/x11/XConnection.h"

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool, ...) clash with other headers.
#include <X11/Xlib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

using qm::x11::XConnection;
using qm::x11::XErrorTrap;

namespace {

constexpr Window kNoSuchWindow = 0x7ffffff0;

TEST(XConnection, ErrorFailsOnlyTheTrapOfItsConnection) {
  auto a = XConnection::open();
  auto b = XConnection::open();
  ASSERT_TRUE(a && b);

  XErrorTrap outer(*a);
  {
    XErrorTrap inner(*a);
    XErrorTrap other(*b);
    XMapWindow(a->display(), kNoSuchWindow);
    EXPECT_FALSE(inner.ok());
    ASSERT_TRUE(inner.error().has_value());
    EXPECT_EQ(inner.error()->errorCode, BadWindow);
    EXPECT_EQ(inner.error()->resourceId, kNoSuchWindow);
    EXPECT_TRUE(inner.error()->text().startsWith("BadWindow"));
    EXPECT_TRUE(other.ok()) << "an error of connection a must not fail b";
  }
  EXPECT_FALSE(outer.ok()) << "an enclosing trap sees errors of the traps inside it";

  // The connection stays usable; a later trap starts clean.
  XErrorTrap after(*a);
  XWindowAttributes attrs;
  XGetWindowAttributes(a->display(), a->root(), &attrs);
  EXPECT_TRUE(after.ok());
  EXPECT_FALSE(a->isBroken());
}

TEST(XConnection, UnknownDisplayGivesNoConnection) {
  EXPECT_EQ(XConnection::open(":4093"), nullptr);
}

// Starts a private X server that the test may kill.
class PrivateServer {
 public:
  PrivateServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      dup2(fds[1], 9);
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "9", "-screen", "0", "640x480x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number once it listens, then a newline; it dies if the
    // pipe closes before the newline, so read up to it.
    QByteArray number;
    char c;
    while (number.size() < 16 && read(fds[0], &c, 1) == 1 && c != '\n') number.append(c);
    close(fds[0]);
    if (!number.isEmpty()) name_ = ":" + number;
  }
  ~PrivateServer() { kill(); }
  QByteArray name() const { return name_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  QByteArray name_;
};

TEST(XConnection, LostServerBreaksTheConnectionInsteadOfEndingTheProcess) {
  PrivateServer server;
  ASSERT_FALSE(server.name().isEmpty());
  auto conn = XConnection::open(server.name());
  ASSERT_TRUE(conn) << server.name().constData();
  XErrorTrap alive(*conn);
  EXPECT_TRUE(alive.ok());

  server.kill();
  XErrorTrap trap(*conn);
  XMapWindow(conn->display(), conn->root());
  EXPECT_FALSE(trap.ok());
  EXPECT_TRUE(conn->isBroken());

  // Later calls on the broken connection return instead of exiting.
  XErrorTrap again(*conn);
  XWindowAttributes attrs;
  XGetWindowAttributes(conn->display(), conn->root(), &attrs);
  EXPECT_FALSE(again.ok());
}

}  // namespace
