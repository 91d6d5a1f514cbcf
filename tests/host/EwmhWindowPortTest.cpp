// Listing and moving another program's windows under a real window manager.
#include "platform/x11/EwmhWindowPort.h"

#include "host/WindowLayout.h"
#include "support/PeerProcess.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace qm {
namespace {

using test::PeerProcess;

using test::waitUntil;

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
  // Opens a window in the peer and waits until the manager lists it.
  WindowHandle open(const QByteArray& command, bool listed = true) {
    peer.send(command);
    const auto line = peer.waitFor("win ");
    if (!line) return 0;
    const WindowHandle id = line->mid(4).toULongLong();
    if (listed) {
      waitUntil([&] {
        const auto all = port->windows();
        return std::find(all.begin(), all.end(), id) != all.end() && port->frame(id).has_value();
      });
    } else {
      QThread::msleep(300);
    }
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
  WindowLayout layout(counting);
  const QRectF target(640, 360, 700, 500);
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
  WindowLayout layout(counting);
  layout.apply({{id, QRectF(500, 400, 900, 700)}});
  EXPECT_EQ(counting.sets[id], 2);
  const auto now = port->frame(id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->size(), start->size());
  EXPECT_EQ(now->topLeft(), QPointF(500, 400));
}

TEST_F(EwmhWindows, DialogsAndToolWindowsAreNotListed) {
  const WindowHandle normal = open("normal 50 50 200 150");
  const WindowHandle dialog = open("dialog", false);
  const WindowHandle tool = open("tool", false);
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

}  // namespace
}  // namespace qm
