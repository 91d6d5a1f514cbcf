// The host windows on a real X server with a window manager: the home window
// placed with the manager's frame around it, and the setup window with the
// permissions the display really grants.
#include "host/ui/HomeWindow.h"
#include "host/ui/SetupView.h"
#include "platform/x11/X11PermissionProbe.h"

#include "host/HostServiceHarness.h"
#include "host/ui/HostWindowFakes.h"
#include "support/AppScreens.h"
#include "support/Wait.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::FakePermissions;
using test::FakeReadiness;
using test::HostHarness;

class HostWindowsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    QApplication::setWindowIcon(QIcon(":/app/org.quillomere.Quillomere.svg"));
    h = std::make_unique<HostHarness>();
    h->net().setState(SignalingPort::State::ready("host-device"));
    readiness->set({true, std::nullopt, true, std::nullopt});
  }
  void TearDown() override {
    readiness->releaseAll();
    QThreadPool::globalInstance()->waitForDone(30000);
  }
  // What the X server shows around `window`, its frame included.
  void shootScreen(QWidget* window, const QString& name) {
    test::settle();
    const QRect around = window->frameGeometry().adjusted(-24, -24, 24, 24);
    test::saveScreenshot(test::grabScreen(around), "app-" + name + "@1x");
  }

  std::unique_ptr<HostHarness> h;
  std::shared_ptr<FakeReadiness> readiness = std::make_shared<FakeReadiness>();
};

TEST_F(HostWindowsX11, TheHomeWindowsFrameSitsUnderTheIconAndKeepsItsTop) {
  FakePermissions permissions;
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect free = screen->availableGeometry();
  // An icon near the top right, as a tray at the top of the screen shows it.
  const QRect icon(free.right() - 300, free.top() + 2, 22, 22);
  HomeWindowController::Deps deps{
      .panel = {.host = h->svc(), .permissions = permissions, .readiness = readiness},
      .trayIconGeometry = [icon] { return icon; },
      .screens = {},
  };
  deps.panel.clock = &h->time;
  deps.panel.scheduler = &h->time;
  HomeWindowController c(deps, {});
  c.show(10);
  QWidget* w = c.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w, qm::test::kWindowMs));
  // The manager frames the window; its title bar's top lands 4 below the top.
  // (Until it is framed, frame and content are one and already sit there.)
  ASSERT_TRUE(test::waitUntil([&] {
    return w->frameGeometry().top() == free.top() + 4 && w->geometry().top() > w->frameGeometry().top();
  })) << "frame "
      << w->frameGeometry().x() << "," << w->frameGeometry().y() << " content " << w->geometry().x() << ","
      << w->geometry().y() << " top kept " << c.top().value_or(-1);
  EXPECT_GT(w->geometry().top(), w->frameGeometry().top()) << "a title bar above the content";
  EXPECT_EQ(c.model().arrowX(), icon.x() + 11 - w->geometry().x());
  shootScreen(w, "home-x11");

  // A code grows the panel: the window grows downwards.
  const int height = w->frameGeometry().height();
  c.view()->panel()->findChild<QAbstractButton*>("add-device")->click();
  ASSERT_TRUE(test::waitUntil([&] { return w->frameGeometry().height() > height + 150; }));
  EXPECT_EQ(w->frameGeometry().top(), free.top() + 4);
  shootScreen(w, "home-x11-pairing");

  // Moved elsewhere: the new top is kept when it shrinks again.
  w->move(free.left() + 400, free.top() + 300);
  ASSERT_TRUE(test::waitUntil([&] { return c.top() == free.top() + 300; }));
  h->svc().closePairing(QStringLiteral("closed"));
  ASSERT_TRUE(test::waitUntil([&] { return w->frameGeometry().height() == height; }));
  EXPECT_EQ(w->frameGeometry().top(), free.top() + 300);
}

TEST_F(HostWindowsX11, OnX11TheFirstTwoSetupStepsAreDone) {
  x11::X11PermissionProbe permissions;
  SetupView::Deps deps{.host = h->svc(), .permissions = permissions, .readiness = readiness};
  deps.clock = &h->time;
  deps.scheduler = &h->time;
  SetupView view(deps, {}, {});
  view.setWindowTitle("Quillomere");
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, qm::test::kWindowMs));
  const auto steps = view.steps();
  EXPECT_EQ(steps.done, (std::array<bool, 4>{true, true, false, true}));
  EXPECT_FALSE(steps.screenRequest);
  EXPECT_FALSE(steps.inputRequest);
  EXPECT_TRUE(view.findChild<QPushButton*>("setup-show-code")->isEnabled());
  shootScreen(&view, "setup-x11");
}

}  // namespace
}  // namespace qm
