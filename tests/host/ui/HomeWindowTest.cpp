// The home window: where it goes, its arrow, and the panel inside.
#include "host/ui/HomeWindow.h"

#include "host/HostServiceHarness.h"
#include "host/ui/HostWindowFakes.h"
#include "support/AppScreens.h"
#include "support/Wait.h"

#include <QAbstractButton>
#include <QThreadPool>
#include <QWindow>

#include <gtest/gtest.h>

namespace qm {
namespace {

using home::Placement;
using home::Screen;
using test::FakePermissions;
using test::FakeReadiness;
using test::HostHarness;

// A 1920 × 1080 screen with a 28-high panel at the top, and one to its right.
const Screen kLeft{QRect(0, 0, 1920, 1080), QRect(0, 28, 1920, 1052)};
const Screen kRight{QRect(1920, 0, 2560, 1440), QRect(1920, 32, 2560, 1408)};
const int W = 330;

TEST(HomePlacement, TheIconCountsOnlyAtTheTopOfAScreen) {
  struct Case {
    const char* what;
    std::optional<QRect> icon;
    bool counts;
  };
  const Case cases[] = {
      {"top right", QRect(1880, 3, 22, 22), true},
      {"59 below the top", QRect(100, 59, 22, 22), true},
      {"60 below the top", QRect(100, 60, 22, 22), false},
      {"bottom panel", QRect(1880, 1055, 22, 22), false},
      {"on the second screen", QRect(3000, 4, 22, 22), true},
      {"centre off every screen", QRect(-30, 3, 22, 22), false},
      {"no size", QRect(1880, 3, 0, 0), false},
      {"unknown", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(home::statusItemFrame(c.icon, {kLeft, kRight}).has_value(), c.counts);
  }
}

TEST(HomePlacement, UnderTheIconWithinTheFreeArea) {
  struct Case {
    const char* what;
    std::optional<QRect> icon;
    bool under;
    QPoint topLeft;
    std::optional<int> arrowX;
  };
  const Case cases[] = {
      // Centred under the icon's centre (1011), 4 below the panel.
      {"middle", QRect(1000, 3, 22, 22), true, QPoint(846, 32), 165},
      // Right end: 8 inside the free area's right edge; the arrow still
      // points at the icon, further right than the view will draw it.
      {"right end", QRect(1890, 3, 22, 22), true, QPoint(1920 - W - 8, 32), 1901 - (1920 - W - 8)},
      // Left end: 8 inside the left edge.
      {"left end", QRect(4, 3, 22, 22), true, QPoint(8, 32), 15 - 8},
      {"second screen", QRect(3000, 4, 24, 24), true, QPoint(3012 - 165, 36), 165},
      {"no icon", std::nullopt, false, QPoint(), std::nullopt},
      {"icon on no screen", QRect(9000, 3, 22, 22), false, QPoint(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Placement p = home::placeUnder(c.icon, {kLeft, kRight}, W);
    EXPECT_EQ(p.underIcon, c.under);
    if (c.under) {
      EXPECT_EQ(p.topLeft, c.topLeft);
    }
    EXPECT_EQ(p.arrowX, c.arrowX);
  }
}

class HomeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<HostHarness>();
    readiness->set({true, std::nullopt, true, false});
  }
  void TearDown() override {
    readiness->releaseAll();
    controller.reset();
    QThreadPool::globalInstance()->waitForDone(30000);
  }
  HomeWindowController& make() {
    HomeWindowController::Deps deps{
        .panel = {.host = h->svc(), .permissions = permissions, .readiness = readiness},
        .trayIconGeometry = [this] { return icon; },
        .screens =
            [] {
              return QList<Screen>{kLeft, kRight};
            },
    };
    deps.panel.clock = &h->time;
    deps.panel.scheduler = &h->time;
    controller = std::make_unique<HomeWindowController>(deps, HostMenuView::Actions{});
    return *controller;
  }
  QRect frame() const { return controller->window()->frameGeometry(); }

  std::unique_ptr<HostHarness> h;
  FakePermissions permissions;
  std::shared_ptr<FakeReadiness> readiness = std::make_shared<FakeReadiness>();
  QRect icon;  // empty: no icon (yet)
  std::unique_ptr<HomeWindowController> controller;
};

TEST_F(HomeWindow, WaitsBrieflyForTheIconThenPointsAtItAndBounces) {
  HomeWindowController& c = make();
  c.show(10);
  EXPECT_FALSE(c.window()->isVisible()) << "no icon yet: waits";
  h->run(0.2);
  icon = QRect(1500, 3, 22, 22);  // the tray placed it
  h->run(0.1);
  ASSERT_TRUE(c.window()->isVisible());
  EXPECT_EQ(frame().top(), 28 + 4);
  // The window's own width, its frame included.
  const int width = frame().width();
  EXPECT_EQ(frame().left(), int(std::lround(1511 - width / 2.0)));
  // The arrow, drawn in the content, points at the icon's centre.
  EXPECT_EQ(c.model().arrowX(), 1511 - c.window()->geometry().x());
  EXPECT_EQ(c.view()->arrowCentre(), c.model().arrowX());
  EXPECT_EQ(c.model().pointed(), 0);
  h->run(0.39);
  EXPECT_EQ(c.model().pointed(), 0);
  h->run(0.01);
  EXPECT_EQ(c.model().pointed(), 1) << "one bounce, 0.4 s after showing";
  test::shoot(c.window(), "home-under-icon");

  // Closed and opened again: placed and bounced anew.
  c.window()->close();
  EXPECT_FALSE(c.window()->isVisible());
  icon = QRect(1890, 3, 22, 22);
  c.show(10);
  h->run(0.4);
  EXPECT_EQ(frame().left(), 1920 - width - 8);
  EXPECT_EQ(c.model().arrowX(), 1901 - c.window()->geometry().x());
  EXPECT_EQ(c.view()->arrowCentre(), HomeView::kArrowMax) << "drawn no further right than 316";
  EXPECT_EQ(c.model().pointed(), 2);
}

TEST_F(HomeWindow, WithoutAnIconItIsCentredWithoutAnArrowAfterOneSecond) {
  HomeWindowController& c = make();
  c.show(10);
  h->run(0.95);
  EXPECT_FALSE(c.window()->isVisible()) << "ten retries take a second";
  h->run(0.05);
  ASSERT_TRUE(c.window()->isVisible());
  EXPECT_EQ(c.model().arrowX(), std::nullopt);
  EXPECT_EQ(c.view()->arrowCentre(), std::nullopt);
  EXPECT_EQ(frame().center().x(), kLeft.available.center().x());
  EXPECT_EQ(c.view()->findChild<QWidget*>("home-arrow")->height(), HomeView::kStripHeight) << "a blank strip";
  test::shoot(c.window(), "home-centred");

  // An icon in a bottom panel has nothing to point up at.
  c.window()->hide();
  icon = QRect(1880, 1055, 22, 22);
  c.show(0);
  EXPECT_EQ(c.model().arrowX(), std::nullopt);
}

TEST_F(HomeWindow, TheArrowStaysBetween80And316FromTheLeftEdge) {
  HomeWindowController& c = make();
  const std::pair<int, int> cases[] = {{7, 80}, {80, 80}, {165, 165}, {316, 316}, {400, 316}};
  for (const auto& [x, drawn] : cases) {
    c.model().setArrowX(x);
    EXPECT_EQ(c.view()->arrowCentre(), drawn) << x;
  }
}

TEST_F(HomeWindow, KeepsItsTopEdgeWhenThePanelGrowsAndAfterTheUserMovesIt) {
  h->net().setState(SignalingPort::State::ready("host-device"));
  icon = QRect(1500, 3, 22, 22);
  HomeWindowController& c = make();
  c.show(10);
  ASSERT_TRUE(test::waitUntil([&] { return c.view()->panel()->readiness().has_value(); }));
  test::settle();
  const int top = frame().top();
  const int shortHeight = frame().height();

  c.view()->panel()->findChild<QAbstractButton*>("add-device")->click();  // the code grows the panel
  test::settle();
  EXPECT_GT(frame().height(), shortHeight + 150);
  EXPECT_EQ(frame().top(), top);
  test::shoot(c.window(), "home-pairing");

  c.window()->move(600, 300);  // dragged by the user
  test::settle();
  EXPECT_EQ(c.top(), 300);
  h->svc().closePairing(QStringLiteral("closed"));
  test::settle();
  EXPECT_EQ(frame().height(), shortHeight);
  EXPECT_EQ(frame().top(), 300);
}

// Closed and opened again, the window is placed while hidden, its frame known
// from before: the place kept is where its frame goes once shown, not where a
// hidden window reports it, so that the panel growing later leaves it there.
TEST_F(HomeWindow, OpenedAgainItKeepsItsPlaceWhenThePanelGrows) {
  h->net().setState(SignalingPort::State::ready("host-device"));
  icon = QRect(1890, 3, 22, 22);
  HomeWindowController& c = make();
  c.show(10);
  ASSERT_TRUE(test::waitUntil([&] { return c.view()->panel()->readiness().has_value(); }));
  test::settle();
  const QRect placed = frame();

  c.window()->close();
  c.show(10);
  test::settle();
  ASSERT_EQ(frame(), placed);
  c.view()->panel()->findChild<QAbstractButton*>("add-device")->click();  // the code grows the panel
  test::settle();
  EXPECT_GT(frame().height(), placed.height() + 150);
  EXPECT_EQ(frame().topLeft(), placed.topLeft());
  EXPECT_EQ(c.top(), placed.top());
}

// The window manager answers each geometry the program sends it, and late: an
// answer that reports the window where the program put it earlier comes after
// the window has moved on. Only a move to a place the program never sent the
// window to is the user's.
TEST_F(HomeWindow, ALateAnswerOfTheWindowManagersIsNoMoveOfTheUsers) {
  h->net().setState(SignalingPort::State::ready("host-device"));
  icon = QRect(1500, 3, 22, 22);
  struct Case {
    const char* what;
    bool answer;          // reported where it was placed under the icon
    QPoint draggedFrame;  // otherwise: where the user dragged the frame to
    int top;              // the frame's top kept afterwards
  };
  const Case cases[] = {
      {"a late answer to the placement under the icon", true, {}, 300},
      {"the user dragged it", false, QPoint(900, 500), 500},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    HomeWindowController& c = make();
    c.show(10);
    ASSERT_TRUE(test::waitUntil([&] { return c.view()->panel()->readiness().has_value(); }));
    test::settle();
    const QPoint placed = c.window()->geometry().topLeft();
    const QPoint border = placed - frame().topLeft();
    c.window()->move(600, 300);  // moved for the user
    test::settle();
    ASSERT_EQ(c.top(), 300);

    // What the window system reports comes as its own event.
    c.window()->windowHandle()->setPosition(k.answer ? placed : k.draggedFrame + border);
    test::settle();
    EXPECT_EQ(c.top(), k.top);
    EXPECT_EQ(frame().top(), k.top);
    EXPECT_EQ(c.window()->geometry().top(), k.top + border.y());

    c.view()->panel()->findChild<QAbstractButton*>("add-device")->click();  // grows
    test::settle();
    EXPECT_EQ(frame().top(), k.top);
    h->svc().closePairing(QStringLiteral("closed"));
    test::settle();
  }
}

// A late answer can report the size the window had before the panel grew or
// shrank: the window goes back to its content's size, its top kept.
TEST_F(HomeWindow, ALateAnswerWithAnEarlierSizeLeavesTheWindowAsTallAsItsContent) {
  h->net().setState(SignalingPort::State::ready("host-device"));
  icon = QRect(1500, 3, 22, 22);
  HomeWindowController& c = make();
  c.show(10);
  ASSERT_TRUE(test::waitUntil([&] { return c.view()->panel()->readiness().has_value(); }));
  test::settle();
  const int top = frame().top();
  const QSize shortSize = c.window()->size();
  c.view()->panel()->findChild<QAbstractButton*>("add-device")->click();
  test::settle();
  const QSize tallSize = c.window()->size();
  ASSERT_GT(tallSize.height(), shortSize.height() + 150);

  struct Case {
    const char* what;
    QSize reported;  // what the late answer says
    QSize content;   // the content's size meanwhile
  };
  const Case cases[] = {
      {"the size before the code, while the code is shown", shortSize, tallSize},
      {"the size with the code, after it is closed", tallSize, shortSize},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (c.window()->size() != k.content) {
      h->svc().closePairing(QStringLiteral("closed"));
      test::settle();
    }
    ASSERT_EQ(c.window()->size(), k.content);
    // What the window system reports comes as its own event.
    c.window()->windowHandle()->resize(k.reported);
    test::settle();
    EXPECT_EQ(c.window()->size(), k.content) << "reported " << k.reported.height() << " high";
    EXPECT_EQ(frame().top(), top);
    EXPECT_EQ(c.top(), top);
  }
}

}  // namespace
}  // namespace qm
