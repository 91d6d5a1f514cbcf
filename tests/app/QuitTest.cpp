// Every way out goes through one quit controller: the first request waits
// for the orderly shutdown, a second ends at once, a test runner never waits.
#include "support/Wait.h"

#include "app/QuitController.h"
#include "app/TerminationSignals.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>

namespace qm::test {
namespace {

struct Recorder {
  int shutdowns = 0;
  int finishes = 0;
  std::function<void()> done;
  std::unique_ptr<app::QuitController> make(bool immediate) {
    return std::make_unique<app::QuitController>(
        [this](std::function<void()> d) {
          ++shutdowns;
          done = std::move(d);
        },
        [this] { ++finishes; }, immediate);
  }
};

TEST(QuitController, TheFirstRequestWaitsForTheShutdown) {
  Recorder r;
  auto quit = r.make(false);
  quit->request();
  EXPECT_TRUE(quit->shuttingDown());
  EXPECT_EQ(r.shutdowns, 1);
  EXPECT_EQ(r.finishes, 0);
  r.done();
  EXPECT_EQ(r.finishes, 1);
  // Late requests and a second completion change nothing.
  quit->request();
  r.done();
  EXPECT_EQ(r.shutdowns, 1);
  EXPECT_EQ(r.finishes, 1);
}

TEST(QuitController, ASecondRequestEndsAtOnce) {
  Recorder r;
  auto quit = r.make(false);
  quit->request();
  quit->request();
  EXPECT_EQ(r.finishes, 1);
  r.done();  // the shutdown ending afterwards finishes nothing twice
  EXPECT_EQ(r.finishes, 1);
  EXPECT_EQ(r.shutdowns, 1);
}

TEST(QuitController, UnderATestRunnerQuittingIsImmediate) {
  Recorder r;
  auto quit = r.make(true);
  quit->request();
  EXPECT_EQ(r.shutdowns, 0);
  EXPECT_EQ(r.finishes, 1);
}

TEST(TerminationSignals, SignalsArriveOnTheEventLoop) {
  app::TerminationSignals watcher;
  ASSERT_TRUE(watcher.installed());
  QSignalSpy received(&watcher, &app::TerminationSignals::received);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(s);
    received.clear();
    ASSERT_EQ(raise(s), 0);  // the process survives: the handler only records it
    ASSERT_TRUE(waitUntil([&] { return received.count() > 0; }));
    EXPECT_EQ(received.at(0).at(0).toInt(), s);
  }
}

}  // namespace
}  // namespace qm::test
