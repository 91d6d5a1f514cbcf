// Displays as RandR monitors on a private Xvfb.
#include "platform/x11/X11DisplayBackend.h"

#include "core/Log.h"
#include "host/VirtualDisplayManager.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <QSignalSpy>
#include <QTest>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

using qm::DisplayId;
using qm::DisplayInfo;
using qm::DisplayRegistry;
using qm::VirtualDisplayManager;
using qm::VirtualDisplaySpec;
using qm::x11::X11DisplayBackend;

namespace {

// The physical size is worked out for 110 dots per inch: 1280 pixels make 1280 * 25.4 / 110, about
// 295.6 mm. The largest size equals the size asked for.
VirtualDisplaySpec spec(int w, int h, QString name = "Quillomere") {
  VirtualDisplaySpec s;
  s.name = std::move(name);
  s.width = w;
  s.height = h;
  s.maxPixelsWide = w;
  s.maxPixelsHigh = h;
  s.widthMm = w * 25.4 / 110;
  s.heightMm = h * 25.4 / 110;
  s.refreshRate = 60;
  return s;
}

// Empty when the id is not listed, so the tests use it both to look a display up and to show that
// it is gone.
std::optional<DisplayInfo> find(const std::vector<DisplayInfo>& list, DisplayId id) {
  for (auto& d : list)
    if (d.id == id) return d;
  return std::nullopt;
}

struct X11Displays : ::testing::Test {
  qm::test::XvfbScreen screen;
  void SetUp() override {
    ASSERT_TRUE(screen.ok());
    // The output shows the left half of the screen, leaving room beside it.
    ASSERT_TRUE(screen.setOutputMode(1920, 1080));
  }
};

TEST_F(X11Displays, ListsTheOutputMonitorAsMain) {
  auto backend = X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  auto list = backend->onlineDisplays();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "screen");
  EXPECT_EQ(list[0].bounds, QRect(0, 0, 1920, 1080));
  EXPECT_EQ(list[0].pixelWidth, 1920);
  EXPECT_TRUE(list[0].isMain);
  EXPECT_EQ(backend->mainDisplay(), list[0].id);
  EXPECT_NE(list[0].id, qm::kNoDisplay);
}

TEST_F(X11Displays, VirtualDisplayIsAMonitorBesideTheOthersWhileItsHandleLives) {
  auto backend = X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  // The notices come through the event loop, so the tests wait with qWaitFor, while the list of
  // displays can be read at once.
  QSignalSpy changes(backend.get(), &qm::DisplayPort::displaysChanged);

  auto display = backend->createVirtualDisplay(spec(1280, 720, "Quillomere Test"));
  ASSERT_TRUE(display);
  auto info = find(backend->onlineDisplays(), display->id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Quillomere Test");
  // Placed right of the output, top edges level. It ends at 1920 + 1280 = 3200, within the 3840 of
  // the screen, so the screen keeps its size.
  EXPECT_EQ(info->bounds, QRect(1920, 0, 1280, 720));
  EXPECT_FALSE(info->isMain);
  EXPECT_EQ(backend->ownMonitorCount(), 1);
  EXPECT_EQ(screen.screenSize(), QSize(3840, 2160)) << "it fitted: no growth";
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() > 0; }, 3000)) << "no change notice";

  const DisplayId id = display->id();
  // Forgets the notices of the creation, so that the next wait can be met just by the removal.
  changes.clear();
  // Letting go of the handle removes the monitor before this returns: the list is checked right
  // after, without running the event loop.
  display.reset();
  EXPECT_FALSE(find(backend->onlineDisplays(), id));
  EXPECT_EQ(backend->ownMonitorCount(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() > 0; }, 3000)) << "no change notice";
}

TEST_F(X11Displays, OutputSwitchedOffOrOnIsNoticed) {
  auto backend = X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  QSignalSpy changes(backend.get(), &qm::DisplayPort::displaysChanged);
  ASSERT_TRUE(screen.outputOff());
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() > 0; }, 3000));
  EXPECT_TRUE(backend->onlineDisplays().empty());
  changes.clear();
  ASSERT_TRUE(screen.setOutputMode(1280, 1024));
  EXPECT_TRUE(QTest::qWaitFor([&] { return changes.count() > 0; }, 3000));
  EXPECT_EQ(backend->onlineDisplays().at(0).bounds, QRect(0, 0, 1280, 1024));
}

TEST_F(X11Displays, ScreenGrowsForAVirtualDisplayAndShrinksBack) {
  // The screen is cut down to the output, so there is no room left beside it.
  ASSERT_TRUE(screen.setScreenSize(1920, 1080));
  auto backend = X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  auto a = backend->createVirtualDisplay(spec(1280, 720));
  auto b = backend->createVirtualDisplay(spec(600, 800));
  ASSERT_TRUE(a && b);
  // The width is the sum 1920 + 1280 + 600 = 3800. The height is the largest of 1080, 720 and 800,
  // so it stays 1080.
  EXPECT_EQ(screen.screenSize(), QSize(3800, 1080));
  EXPECT_EQ(find(backend->onlineDisplays(), b->id())->bounds, QRect(3200, 0, 600, 800));
  a.reset();
  // The second display stays at x = 3200 and does not move into the gap, so the full width is
  // still in use.
  EXPECT_EQ(screen.screenSize(), QSize(3800, 1080)) << "still needed by the other display";
  b.reset();
  EXPECT_EQ(screen.screenSize(), QSize(1920, 1080));
}

TEST_F(X11Displays, DisplayThatCannotFitIsRefused) {
  auto backend = X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  qm::log::TestSink log;
  // Beside the output this would need 1920 + 3000 = 4920 by 2200, more than the screen has both
  // ways. A refusal leaves no monitor and no changed size behind.
  EXPECT_FALSE(backend->createVirtualDisplay(spec(3000, 2200)));
  EXPECT_EQ(backend->ownMonitorCount(), 0);
  EXPECT_EQ(screen.screenSize(), QSize(3840, 2160));
}

TEST_F(X11Displays, OpeningRemovesMonitorsAnEarlierRunLeftAndRestoresTheScreen) {
  ASSERT_TRUE(screen.setScreenSize(1920, 1080));
  {
    auto crashed = X11DisplayBackend::open();
    ASSERT_TRUE(crashed);
    // An abrupt end: the display is never released (nor freed, which the
    // leak checker is told).
    [[maybe_unused]] qm::VirtualDisplay* left = crashed->createVirtualDisplay(spec(1280, 720)).release();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(left);
#endif
    ASSERT_EQ(crashed->ownMonitorCount(), 1);
  }
  // The monitor outlives the backend that made it: the screen is still 1920 + 1280 = 3200 wide.
  EXPECT_EQ(screen.screenSize(), QSize(3200, 1080));

  qm::log::TestSink log;
  // Opening is enough to clean up; no further call is needed.
  auto next = X11DisplayBackend::open();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ownMonitorCount(), 0);
  EXPECT_EQ(next->onlineDisplays().size(), 1u);
  // Back to the size from before the earlier run made the screen grow, not just to one that fits.
  EXPECT_EQ(screen.screenSize(), QSize(1920, 1080));
  EXPECT_EQ(log.count(qm::log::Category::Host, "removed 1 virtual displays left by an earlier run"), 1);
}

TEST_F(X11Displays, WithoutAnyOutputTheHeadlessDisplayBecomesTheMainDisplay) {
  // Switched off before the backend is opened, so it starts without a single monitor.
  ASSERT_TRUE(screen.outputOff());
  auto backend = X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->onlineDisplays().empty());
  EXPECT_EQ(backend->mainDisplay(), qm::kNoDisplay);

  DisplayRegistry registry;
  VirtualDisplayManager shared(backend, true, registry);
  // With no display online at all the answer is yes too, so a caller that must have a real monitor
  // need not check for an empty list first.
  EXPECT_TRUE(VirtualDisplayManager::allOnlineDisplaysAreVirtual(*backend, registry));
  auto id = shared.create(1920, 1080, false, "Quillomere");
  ASSERT_TRUE(id);
  EXPECT_TRUE(VirtualDisplayManager::allOnlineDisplaysAreVirtual(*backend, registry));
  // With no output to take that role, the created display is the main one. It also sits at the
  // origin, as there is nothing to stand beside.
  EXPECT_EQ(backend->mainDisplay(), *id);
  auto d = VirtualDisplayManager::describe(*backend, *id, registry);
  EXPECT_EQ(d.name, "Quillomere");
  EXPECT_EQ(d.pixelWidth, 1920);
  EXPECT_EQ(d.pointHeight, 1080);
  EXPECT_TRUE(d.isMain);
  EXPECT_TRUE(d.isVirtual);
  EXPECT_EQ(find(backend->onlineDisplays(), *id)->bounds, QRect(0, 0, 1920, 1080));

  // A monitor comes back: no longer all virtual.
  ASSERT_TRUE(screen.setOutputMode(1920, 1080));
  // One display that the manager did not make is enough to turn the answer to no, though the
  // virtual one is still online.
  EXPECT_FALSE(VirtualDisplayManager::allOnlineDisplaysAreVirtual(*backend, registry));
  shared.removeAll();
  EXPECT_EQ(backend->ownMonitorCount(), 0);
}

TEST_F(X11Displays, MirroringIsRefusedAndEndingItIsANoOp) {
  auto backend = X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  auto display = backend->createVirtualDisplay(spec(1280, 720));
  ASSERT_TRUE(display);
  // The output is on, so the main display is its monitor and not the virtual one just made.
  const DisplayId physical = backend->mainDisplay();
  EXPECT_FALSE(backend->configureMirror(physical, display->id()));
  // Ending a mirror succeeds though none was set up, so a caller may do it without asking first.
  // The bounds checked next show that nothing moved.
  EXPECT_TRUE(backend->configureMirror(physical, std::nullopt));
  EXPECT_EQ(find(backend->onlineDisplays(), physical)->bounds, QRect(0, 0, 1920, 1080));
}

}  // namespace
