// Listing and moving another program's windows, and switching workspaces,
// under a real window manager.
#include "platform/x11/EwmhWindowPort.h"

#include "host/WindowLayout.h"
#include "support/PeerProcess.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

// Xlib last: its macros clash with other headers.
#include "XvfbScreen.h"

namespace qm {
namespace {

using test::PeerProcess;

using test::waitUntil;

// Stands in for the layout's fixed settling time: waits until the window
// manager has acted on the moves (bounded), so that a loaded machine cannot
// make a move that merely came late look like one that was refused.
class SettlingSleeper : public Sleeper {
 public:
  explicit SettlingSleeper(std::function<bool()> settled) : settled_(std::move(settled)) {}
  void sleep(Duration) override { EXPECT_TRUE(waitUntil(settled_, 20000)) << "the window manager did not act"; }

 private:
  std::function<bool()> settled_;
};

// Counts the moves asked of the real port.
class CountingPort : public WindowPort {
 public:
  explicit CountingPort(WindowPort& inner) : inner_(inner) {}
  std::vector<WindowHandle> windows() override { return inner_.windows(); }
  std::optional<QRectF> frame(WindowHandle w) override { return inner_.frame(w); }
  void setFrame(WindowHandle w, const QRectF& f) override {
    ++sets[w];
    inner_.setFrame(w, f);
  }
  std::map<WindowHandle, int> sets;

 private:
  WindowPort& inner_;
};

class EwmhWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    port = x11::EwmhWindowPort::create();
    ASSERT_TRUE(port);
    ASSERT_TRUE(peer.waitFor("ready"));
  }
  // Opens a window in the peer and, when it is one the manager lists, waits
  // until it does.
  WindowHandle open(const QByteArray& command, bool listed = true) {
    peer.send(command);
    const auto line = peer.waitFor("win ");
    if (!line) return 0;
    const WindowHandle id = line->mid(4).toULongLong();
    if (listed) waitUntil([&] { return isListed(id) && port->frame(id).has_value(); });
    return id;
  }
  bool isListed(WindowHandle id) {
    const auto all = port->windows();
    return std::find(all.begin(), all.end(), id) != all.end();
  }

  std::unique_ptr<x11::EwmhWindowPort> port;
  PeerProcess peer{{"windows"}};
};

TEST_F(EwmhWindows, MovedWindowsLandWhereAskedWithoutCreeping) {
  const WindowHandle id = open("normal 300 200 500 400");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(isListed(id));
  const auto start = port->frame(id);
  ASSERT_TRUE(start);
  // The frame holds the decorations: larger than the client, placed where
  // the program put its window.
  EXPECT_GT(start->height(), 400);
  EXPECT_LE(WindowLayout::distance(QRectF(300, 200, start->width(), start->height()), *start), 2);

  CountingPort counting(*port);
  const QRectF target(640, 360, 700, 500);
  SettlingSleeper settle([&] {
    const auto now = port->frame(id);
    return now && WindowLayout::distance(*now, target) <= WindowLayout::kTolerance;
  });
  WindowLayout layout(counting, settle);
  for (int round = 0; round < 3; ++round) {
    layout.apply({{id, target}});
    const auto now = layout.frame(id);
    ASSERT_TRUE(now);
    EXPECT_LE(WindowLayout::distance(*now, target), WindowLayout::kTolerance) << "round " << round;
  }
  EXPECT_EQ(counting.sets[id], 3) << "each round landed at once, without a second request";
}

TEST_F(EwmhWindows, WindowThatRefusesToResizeIsAskedTwiceThenLeft) {
  const WindowHandle id = open("fixed 100 100 320 240");
  ASSERT_TRUE(isListed(id));
  const auto start = port->frame(id);
  ASSERT_TRUE(start);
  CountingPort counting(*port);
  // The manager moves the window but keeps its size.
  SettlingSleeper settle([&] {
    const auto now = port->frame(id);
    return now && now->topLeft() == QPointF(500, 400);
  });
  WindowLayout layout(counting, settle);
  layout.apply({{id, QRectF(500, 400, 900, 700)}});
  EXPECT_EQ(counting.sets[id], 2);
  const auto now = port->frame(id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size(), start->size());
  EXPECT_EQ(now->topLeft(), QPointF(500, 400));
}

TEST_F(EwmhWindows, DialogsAndToolWindowsAreNotListed) {
  const WindowHandle dialog = open("dialog", false);
  const WindowHandle tool = open("tool", false);
  // The manager takes windows in the order they are mapped: once the normal
  // window that came last is listed, it has dealt with the other two.
  const WindowHandle normal = open("normal 50 50 200 150");
  EXPECT_TRUE(isListed(normal));
  EXPECT_FALSE(isListed(dialog));
  EXPECT_FALSE(isListed(tool));
}

TEST_F(EwmhWindows, VanishedWindowReadsAsNothing) {
  const WindowHandle id = open("normal 50 50 200 150");
  ASSERT_TRUE(port->frame(id));
  peer.stop();
  ASSERT_TRUE(waitUntil([&] { return !port->frame(id); }));
  port->setFrame(id, QRectF(0, 0, 100, 100));  // no crash, no effect
  EXPECT_FALSE(isListed(id));
}

TEST(EwmhDesktops, SwitchOneWorkspaceAtATimeAndStopAtTheEnds) {
  auto port = x11::EwmhWindowPort::create();
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->canSwitchDesktops());  // the window manager has four
  test::XvfbScreen screen;
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(waitUntil([&] { return screen.currentDesktop() == 0; }));
  auto step = [&](int by, long expected) {
    port->switchDesktop(by);
    return waitUntil([&] { return screen.currentDesktop() == expected; });
  };
  EXPECT_TRUE(step(1, 1));
  EXPECT_TRUE(step(1, 2));
  EXPECT_TRUE(step(-1, 1));
  EXPECT_TRUE(step(-1, 0));
  // Nothing before the first: a step back there, then one forward, is one
  // workspace on, not around to the last and back.
  port->switchDesktop(-1);
  EXPECT_TRUE(step(1, 1));
  EXPECT_TRUE(step(1, 2));
  EXPECT_TRUE(step(1, 3));
  port->switchDesktop(1);
  EXPECT_TRUE(step(-1, 2));
}

}  // namespace
}  // namespace qm
