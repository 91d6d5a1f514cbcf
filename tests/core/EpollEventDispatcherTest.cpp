// The relay's epoll event dispatcher, run as the event dispatcher of a
// thread of its own: timers in order of their time, socket notifiers as
// their descriptors turn ready, and the cases where a handler changes what
// the same wake-up was to activate.
#include "EpollEventDispatcher.h"

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qm {
namespace {

constexpr int kWaitMs = 20000;

// A thread whose event loop runs on the dispatcher, and a way to run code
// on it and wait until that code has run.
class DispatcherThread : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_.setEventDispatcher(new EpollEventDispatcher);
    context_ = new QObject;
    context_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.start();
  }
  void TearDown() override {
    on([this] { owned_.clear(); });
    thread_.quit();
    ASSERT_TRUE(thread_.wait(kWaitMs));
  }

  // Runs `fn` on the thread and returns once it has run.
  void on(const std::function<void()>& fn) {
    QMetaObject::invokeMethod(context_, fn, Qt::BlockingQueuedConnection);
  }
  // Objects made on the thread, deleted there at the end.
  template <class T>
  T* own(T* object) {
    owned_.emplace_back(object);
    return object;
  }

  // What the thread's handlers noted, in order.
  std::vector<QString> noted() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  void note(const QString& what) {
    std::lock_guard lock(mutex_);
    notes_.push_back(what);
  }
  bool waitNotes(size_t count) {
    return QTest::qWaitFor([&] { return noted().size() >= count; }, kWaitMs);
  }

  QThread thread_;
  QObject* context_ = nullptr;
  std::vector<std::unique_ptr<QObject>> owned_;

 private:
  std::mutex mutex_;
  std::vector<QString> notes_;
};

// Two connected sockets; the first is watched on the thread, the second
// written to by the test.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void write() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  void closeWatched() { ::close(std::exchange(fds[0], -1)); }
  int fds[2] = {-1, -1};
};

TEST_F(DispatcherThread, TimersFireInOrderOfTheirTimeAndStopWhenKilled) {
  on([&] {
    // The first due long after the others, which each come later than the
    // one before them, however long it takes to start them.
    for (const int ms : {500, 10, 20, 30}) {
      QTimer::singleShot(ms, Qt::PreciseTimer, context_, [this, ms] { note(QString::number(ms)); });
    }
    auto* repeating = own(new QTimer);
    repeating->setInterval(1);
    QObject::connect(repeating, &QTimer::timeout, [this, repeating, rounds = 0]() mutable {
      note(QStringLiteral("round"));
      if (++rounds == 3) repeating->stop();
    });
    repeating->start();
  });
  ASSERT_TRUE(waitNotes(7));
  std::vector<QString> fired;
  for (const QString& n : noted())
    if (n != "round") fired.push_back(n);
  EXPECT_EQ(fired, (std::vector<QString>{"10", "20", "30", "500"}));
  // The repeating one stopped after its third round: a timer due after the
  // others proves no fourth came.
  on([&] { QTimer::singleShot(5, Qt::PreciseTimer, context_, [this] { note(QStringLiteral("after")); }); });
  ASSERT_TRUE(waitNotes(8));
  const std::vector<QString> all = noted();
  EXPECT_EQ(std::count(all.begin(), all.end(), QStringLiteral("round")), 3);
  EXPECT_EQ(all.back(), "after");
}

TEST_F(DispatcherThread, ATimerStoppedByAnotherDueAtOnceDoesNotFire) {
  on([&] {
    auto* first = own(new QTimer);
    auto* second = own(new QTimer);
    for (QTimer* timer : {first, second}) {
      timer->setSingleShot(true);
      timer->setTimerType(Qt::PreciseTimer);
    }
    // Both due at the same wake-up, whichever fires first stops the other.
    QObject::connect(first, &QTimer::timeout, [this, second] {
      note(QStringLiteral("fired"));
      second->stop();
    });
    QObject::connect(second, &QTimer::timeout, [this, first] {
      note(QStringLiteral("fired"));
      first->stop();
    });
    first->start(0);
    second->start(0);
    EXPECT_GE(first->remainingTime(), 0);
    auto* later = own(new QTimer);
    later->start(60000);
    EXPECT_GT(later->remainingTime(), 50000);
    EXPECT_EQ(QAbstractEventDispatcher::instance()->registeredTimers(later).size(), 1);
    QTimer::singleShot(5, Qt::PreciseTimer, context_, [this] { note(QStringLiteral("after")); });
  });
  ASSERT_TRUE(waitNotes(2));
  EXPECT_EQ(noted(), (std::vector<QString>{"fired", "after"}));
}

TEST_F(DispatcherThread, NotifiersFireAsTheirSocketTurnsReadyAndOnlyWhileEnabled) {
  SocketPair pair;
  QSocketNotifier* notifier = nullptr;
  on([&] {
    notifier = own(new QSocketNotifier(pair.fds[0], QSocketNotifier::Read));
    QObject::connect(notifier, &QSocketNotifier::activated, [this, &pair, notifier] {
      char byte;
      EXPECT_EQ(::read(pair.fds[0], &byte, 1), 1);
      note(QStringLiteral("read"));
      notifier->setEnabled(false);
    });
  });
  pair.write();
  ASSERT_TRUE(waitNotes(1));
  // Disabled, what comes waits; enabled again, it is read at once.
  pair.write();
  on([&] {});
  on([&] {});
  EXPECT_EQ(noted().size(), 1u);
  on([&] { notifier->setEnabled(true); });
  ASSERT_TRUE(waitNotes(2));
  // A hang-up wakes a read notifier too, so that its socket reads the end.
  on([&] {
    notifier->setEnabled(true);
    QObject::disconnect(notifier, nullptr, nullptr, nullptr);
    QObject::connect(notifier, &QSocketNotifier::activated, [this, notifier] {
      note(QStringLiteral("end"));
      notifier->setEnabled(false);
    });
  });
  ::close(std::exchange(pair.fds[1], -1));
  ASSERT_TRUE(waitNotes(3));
  EXPECT_EQ(noted().back(), "end");
}

// Two sockets ready at one wake-up: the first one's handler deletes the
// other's notifier, closes its descriptor and watches a new socket that got
// the same number. Neither the deleted notifier nor the new one is activated
// for what was ready before.
TEST_F(DispatcherThread, AHandlerMayDropAndReuseWhatTheSameWakeUpFound) {
  SocketPair first, second;
  std::unique_ptr<SocketPair> reused;
  first.write();
  second.write();
  on([&] {
    auto* other = own(new QSocketNotifier(second.fds[0], QSocketNotifier::Read));
    auto* one = own(new QSocketNotifier(first.fds[0], QSocketNotifier::Read));
    const auto handler = [&, this](QSocketNotifier* self, QSocketNotifier* peer, SocketPair& peerPair) {
      note(QStringLiteral("activated"));
      self->setEnabled(false);
      std::erase_if(owned_, [peer](const auto& o) { return o.get() == peer; });  // deletes it
      const int number = peerPair.fds[0];
      peerPair.closeWatched();
      reused = std::make_unique<SocketPair>();
      EXPECT_EQ(reused->fds[0], number) << "the number was not reused at once";
      auto* fresh = own(new QSocketNotifier(reused->fds[0], QSocketNotifier::Read));
      QObject::connect(fresh, &QSocketNotifier::activated, [this, fresh] {
        note(QStringLiteral("fresh"));
        fresh->setEnabled(false);
      });
    };
    QObject::connect(one, &QSocketNotifier::activated, [=, &second] { handler(one, other, second); });
    QObject::connect(other, &QSocketNotifier::activated, [=, &first] { handler(other, one, first); });
  });
  ASSERT_TRUE(waitNotes(1));
  on([&] {});
  on([&] {});
  EXPECT_EQ(noted(), std::vector<QString>{"activated"});
  reused->write();
  ASSERT_TRUE(waitNotes(2));
  EXPECT_EQ(noted().back(), "fresh");
}

// Qt's network classes over it: a TCP server and client on 127.0.0.1
// exchange a message both ways.
TEST_F(DispatcherThread, ServesQtsSockets) {
  quint16 port = 0;
  on([&] {
    auto* server = own(new QTcpServer);
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    port = server->serverPort();
    QObject::connect(server, &QTcpServer::newConnection, [this, server] {
      QTcpSocket* accepted = server->nextPendingConnection();
      QObject::connect(accepted, &QTcpSocket::readyRead, [this, accepted] {
        note(QString::fromLatin1(accepted->readAll()));
        accepted->write("pong");
      });
    });
    auto* client = own(new QTcpSocket);
    QObject::connect(client, &QTcpSocket::connected, [client] { client->write("ping"); });
    QObject::connect(client, &QTcpSocket::readyRead,
                     [this, client] { note(QString::fromLatin1(client->readAll())); });
    client->connectToHost(QHostAddress::LocalHost, port);
  });
  ASSERT_TRUE(waitNotes(2));
  EXPECT_EQ(noted(), (std::vector<QString>{"ping", "pong"}));
}

}  // namespace
}  // namespace qm
