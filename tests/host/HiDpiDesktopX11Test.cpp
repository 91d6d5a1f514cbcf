// On X11 the high-resolution desktop's display is made for real, but X11
// cannot mirror a monitor onto another at a different scale: the desktop
// takes the refusal path and leaves nothing behind.
#include "host/HiDpiDesktop.h"

#include "core/Log.h"
#include "platform/x11/EwmhWindowPort.h"
#include "platform/x11/X11DisplayBackend.h"

#include "FakeWindows.h"

#include <gtest/gtest.h>

// Xlib last: its macros clash with other headers.
#include "XvfbScreen.h"

namespace qm {
namespace {

TEST(HiDpiDesktopX11, MirroringIsRefusedAndTheDisplayGoesAgain) {
  // The output shows part of the screen, leaving room for the desktop's display.
  test::XvfbScreen screen;
  ASSERT_TRUE(screen.ok() && screen.setOutputMode(1920, 1080));
  log::TestSink logs;
  auto backend = x11::X11DisplayBackend::open();
  ASSERT_TRUE(backend);
  auto port = x11::EwmhWindowPort::create();
  ASSERT_TRUE(port);
  test::RecordingSleeper sleeper;
  WindowLayout layout(*port, sleeper);
  DisplayRegistry registry;
  HiDpiDesktop desktop(backend, layout, sleeper, registry);

  const DisplayId shared = backend->mainDisplay();
  ASSERT_NE(shared, kNoDisplay);
  const size_t before = backend->onlineDisplays().size();
  const auto id = desktop.create(1512, 982, shared);
  ASSERT_TRUE(id);
  const auto made = backend->find(*id);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bounds.size(), QSize(1512, 982));

  EXPECT_FALSE(desktop.mirror(shared));
  EXPECT_EQ(logs.count(log::Category::Host, "retina mirroring attempt 3 refused"), 1);
  EXPECT_FALSE(backend->find(shared)->mirrorOf);

  desktop.remove();
  EXPECT_FALSE(backend->isOnline(*id));
  EXPECT_EQ(backend->onlineDisplays().size(), before);
  EXPECT_EQ(backend->ownMonitorCount(), 0);
}

}  // namespace
}  // namespace qm
