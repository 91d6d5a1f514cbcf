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

// A sequence of quit requests ("q") and completions of the orderly shutdown
// ("d"), and what each step has led to so far: shutdowns started and times
// the program was told to end.
struct QuitCase {
  const char* name;
  bool immediate;
  const char* steps;
  std::vector<std::pair<int, int>> after;  // (shutdowns, finishes) after each step
};

TEST(QuitController, EveryWayOutTable) {
  const QuitCase cases[] = {
      {"the first request waits for the shutdown", false, "qd", {{1, 0}, {1, 1}}},
      {"late requests and completions change nothing", false, "qdqd", {{1, 0}, {1, 1}, {1, 1}, {1, 1}}},
      {"a second request ends at once", false, "qqd", {{1, 0}, {1, 1}, {1, 1}}},
      {"under a test runner quitting is immediate", true, "qq", {{0, 1}, {0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto quit = r.make(c.immediate);
    for (size_t i = 0; c.steps[i]; ++i) {
      if (c.steps[i] == 'q')
        quit->request();
      else if (r.done)
        r.done();
      EXPECT_EQ(std::make_pair(r.shutdowns, r.finishes), c.after[i]) << "after step " << i;
      EXPECT_EQ(quit->shuttingDown(), !c.immediate);
    }
  }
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
