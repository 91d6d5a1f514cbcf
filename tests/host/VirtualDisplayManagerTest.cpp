/*
 * Checks how virtual displays are created, numbered, removed and described, and which display is
 * chosen for capture. Managers create displays through a fake port and enter them in a registry
 * that the static queries consult as well. A display therefore has two traces, one live in the
 * port and one in the registry, and the tests check both after each way of ending it.
 */
#include "host/VirtualDisplayManager.h"

#include "core/Log.h"
#include "host/FakeDisplayPort.h"

#include <gtest/gtest.h>

using qm::DisplayDescriptor;
using qm::DisplayId;
using qm::DisplayRegistry;
using qm::VirtualDisplayManager;
using qm::test::FakeDisplayPort;

namespace {

// Two managers over one port and one registry, built with opposite flags, so tests can see that
// each handles only its own displays. Port and registry come first because members are initialised
// in order and the managers take both.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeDisplayPort> port = std::make_shared<FakeDisplayPort>();
  DisplayRegistry registry;  // private to the test
  VirtualDisplayManager shared{port, true, registry};
  VirtualDisplayManager retina{port, false, registry};
  qm::log::TestSink log;
};

using VirtualDisplays = Fixture;

TEST_F(VirtualDisplays, CreatesWithTheFixedValuesAndLogsOnce) {
  auto a = shared.create(1920, 1080, false, "Quillomere");
  auto b = retina.create(1512, 982, true, "Quillomere HiDPI");
  ASSERT_TRUE(a && b);

  auto specs = port->createdSpecs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "Quillomere");
  EXPECT_EQ(specs[0].maxPixelsWide, 1920);
  EXPECT_EQ(specs[0].maxPixelsHigh, 1080);
  EXPECT_FALSE(specs[0].hiDPI);
  const auto& r = specs[1];
  EXPECT_EQ(r.maxPixelsWide, 3024);
  EXPECT_EQ(r.maxPixelsHigh, 1964);
  EXPECT_NEAR(r.widthMm, 349.1, 0.05);
  EXPECT_NEAR(r.heightMm, 226.8, 0.05);
  EXPECT_EQ(r.vendorId, 0x514Du);
  EXPECT_EQ(r.productId, 0x4C4Fu);
  EXPECT_EQ(r.refreshRate, 60);
  EXPECT_EQ(r.width, 1512);
  EXPECT_EQ(r.height, 982);
  EXPECT_TRUE(r.hiDPI);

  // The log gives the requested size, not the doubled pixels, with one line per display in order
  // of creation.
  EXPECT_EQ(log.lines(qm::log::Category::Host),
            (std::vector<QString>{QString("virtual display %1 created: 1920x1080 hiDPI=false").arg(*a),
                                  QString("virtual display %1 created: 1512x982 hiDPI=true").arg(*b)}));
}

// The serial is the number of displays the manager holds plus one: 1, 2, 3, then 1 again after
// removeAll has emptied it.
TEST_F(VirtualDisplays, SerialCountsTheDisplaysHeldAndRestartsWhenEmpty) {
  shared.create(800, 600, false, "a");
  shared.create(800, 600, false, "b");
  shared.create(800, 600, false, "c");
  shared.removeAll();
  shared.create(800, 600, false, "d");
  std::vector<quint32> serials;
  for (auto& s : port->createdSpecs()) serials.push_back(s.serialNumber);
  EXPECT_EQ(serials, (std::vector<quint32>{1, 2, 3, 1}));
}

TEST_F(VirtualDisplays, RemoveAllEndsTheDisplaysAndUnregistersThem) {
  auto a = *shared.create(800, 600, false, "a");
  auto b = *shared.create(800, 600, false, "b");
  auto own = *retina.create(1000, 700, true, "r");
  shared.removeAll();
  EXPECT_TRUE(shared.displays().empty());
  EXPECT_EQ(port->liveVirtual(), std::vector<DisplayId>{own});
  EXPECT_FALSE(registry.owner(a));
  EXPECT_FALSE(registry.owner(b));
  EXPECT_TRUE(registry.owner(own)) << "another manager's display is left alone";

  EXPECT_TRUE(retina.remove(own));
  // A second removal finds nothing and reports false.
  EXPECT_FALSE(retina.remove(own));
  EXPECT_TRUE(port->liveVirtual().empty());
  EXPECT_FALSE(registry.owner(own));
}

TEST_F(VirtualDisplays, RefusedCreationStoresRegistersAndLogsNothing) {
  // Refuses one creation only: the later create on this port succeeds without anything being
  // switched back.
  port->refuseCreation();
  EXPECT_FALSE(shared.create(1920, 1080, false, "Quillomere"));
  EXPECT_TRUE(shared.displays().empty());
  EXPECT_TRUE(log.entries().empty());
  // The refused attempt does not count toward the serial.
  ASSERT_TRUE(shared.create(1920, 1080, false, "Quillomere"));
  EXPECT_EQ(port->createdSpecs().back().serialNumber, 1u);
}

TEST_F(VirtualDisplays, DestroyedManagerEndsItsDisplaysButLeavesTheRegistry) {
  DisplayId id;
  {
    VirtualDisplayManager m(port, false, registry);
    id = *m.create(640, 480, false, "x");
  }
  EXPECT_TRUE(port->liveVirtual().empty());
  // Unlike remove and removeAll, destroying the manager ends the display but keeps its registry
  // entry.
  EXPECT_TRUE(registry.owner(id));
}

TEST_F(VirtualDisplays, AllOnlineDisplaysAreVirtual) {
  // With no display online the answer is true, as there is no physical one to contradict it.
  EXPECT_TRUE(VirtualDisplayManager::allOnlineDisplaysAreVirtual(*port, registry)) << "none online";
  shared.create(1920, 1080, false, "Quillomere");
  EXPECT_TRUE(VirtualDisplayManager::allOnlineDisplaysAreVirtual(*port, registry)) << "only the headless one";
  port->addDisplay(1, QRect(0, 0, 2560, 1440), "DP-1");
  EXPECT_FALSE(VirtualDisplayManager::allOnlineDisplaysAreVirtual(*port, registry)) << "a monitor";
}

// Main is captured unless it belongs to the retina manager. Then a display mirroring it comes
// first, next the first online display that is not such a desktop, and finally main itself.
TEST_F(VirtualDisplays, CaptureDisplayFallsBackFromAHighResolutionMain) {
  port->addDisplay(1, QRect(0, 0, 1440, 900), "built-in");
  port->addDisplay(2, QRect(1440, 0, 1920, 1080), "DP-1");
  EXPECT_EQ(VirtualDisplayManager::captureDisplayID(*port, registry), 1u) << "physical main";

  const DisplayId headless = *shared.create(1920, 1080, false, "Quillomere");
  port->setMain(headless);
  EXPECT_EQ(VirtualDisplayManager::captureDisplayID(*port, registry), headless) << "headless main";

  const DisplayId desk = *retina.create(1512, 982, true, "Quillomere HiDPI");
  port->setMain(desk);
  EXPECT_EQ(VirtualDisplayManager::captureDisplayID(*port, registry), 1u) << "first that is not a desktop's";
  // Display 2 now wins over display 1, although 1 was chosen a step earlier: a mirror shows what
  // main shows.
  port->setMirrorOf(2, desk);
  EXPECT_EQ(VirtualDisplayManager::captureDisplayID(*port, registry), 2u) << "the mirror of main";

  port->removeDisplay(1);
  port->removeDisplay(2);
  shared.removeAll();
  port->setMain(desk);
  EXPECT_EQ(VirtualDisplayManager::captureDisplayID(*port, registry), desk) << "nothing else: main itself";
}

TEST_F(VirtualDisplays, DescribesSizesNamesAndOnlyTheHeadlessDisplayAsVirtual) {
  port->addDisplay(1, QRect(0, 0, 1440, 900), "Built-in", 2880, 1800);
  // Without a mode the pixel size falls back to the point size, 1280x1024, and without a name the
  // id supplies one, "Display 3".
  port->addDisplay(3, QRect(1440, 0, 1280, 1024), "", 0, 0);  // no name, no mode
  const DisplayId headless = *shared.create(1920, 1080, false, "Quillomere");
  const DisplayId desk = *retina.create(1512, 982, true, "Quillomere HiDPI");

  auto check = [&](DisplayId id, DisplayDescriptor want) {
    auto got = VirtualDisplayManager::describe(*port, id, registry);
    // Names the display in failure messages, since all calls share these expectations.
    SCOPED_TRACE(id);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.pixelWidth, want.pixelWidth);
    EXPECT_EQ(got.pixelHeight, want.pixelHeight);
    EXPECT_EQ(got.pointWidth, want.pointWidth);
    EXPECT_EQ(got.pointHeight, want.pointHeight);
    EXPECT_EQ(got.isMain, want.isMain);
    EXPECT_EQ(got.isVirtual, want.isVirtual);
  };
  check(1, {1, "Built-in", 2880, 1800, 1440, 900, true, false});
  check(3, {3, "Display 3", 1280, 1024, 1280, 1024, false, false});
  check(headless, {headless, "Quillomere", 1920, 1080, 1920, 1080, false, true});
  // Created by a manager too, yet not described as virtual; its pixels are twice its points, 1512
  // x 2 = 3024.
  check(desk, {desk, "Quillomere HiDPI", 3024, 1964, 1512, 982, false, false});
  // An id that is not online still yields a descriptor, with the name made from the id.
  EXPECT_EQ(VirtualDisplayManager::describe(*port, 77, registry).name, "Display 77") << "not online";
}

}  // namespace
