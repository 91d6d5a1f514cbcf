// The application end to end through its windows: two computers pair, one
// controls the other in a session window, and both quit, all of it done with
// real X input on their desktops and checked on what their screens and
// accessibility trees show.
#include "AppRoad.h"

#include <QColor>
#include <QDeadlineTimer>

#include <iostream>

namespace qm::e2e {
namespace {

constexpr int kSeenMs = 60000;

class AppEndToEnd : public ::testing::Test {
 public:
  static constexpr QSize kHostScreen{1280, 720};
  static constexpr QSize kViewerScreen{1920, 1080};

 protected:
  void SetUp() override { ASSERT_TRUE(road.start()); }
  void TearDown() override {
    if (HasFailure() || qEnvironmentVariableIsSet("QM_E2E_VERBOSE"))
      road.report(
          std::cerr,
          QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-end");
  }

  AppRoad road{kHostScreen, kViewerScreen};
  UserDesk& host = *road.host;
  UserDesk& viewer = *road.viewer;
};

// The first line of `peer` starting with `prefix` that `match` accepts.
std::optional<QByteArray> waitLineWhere(AgentProcess& peer, const QByteArray& prefix,
                                        const std::function<bool(const QList<QByteArray>&)>& match,
                                        int ms = kSeenMs) {
  const QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    const auto line = peer.waitLine(prefix, int(std::max<qint64>(1, deadline.remainingTime())));
    if (line && match(line->split(' '))) return line;
  }
  return std::nullopt;
}

// "geom <name> x y w h" from a desktop peer.
QRect geometry(AgentProcess& peer, const QByteArray& name) {
  const auto line = peer.waitLine("geom " + name + " ");
  if (!line) return {};
  const QList<QByteArray> g = line->split(' ');
  return {g.value(2).toInt(), g.value(3).toInt(), g.value(4).toInt(), g.value(5).toInt()};
}

QByteArray textLine(const QString& text) {
  return "text " + text.toUtf8().toBase64();
}

QStringList peerArguments(const char* mode, const QRect& r) {
  return {mode, QString::number(r.x()), QString::number(r.y()), QString::number(r.width()),
          QString::number(r.height())};
}

// Where the viewer's remote screen `view` shows the quadrants of the pattern
// painted in `paintWindow` on the host's screen: red, green, blue, white.
std::vector<QPoint> patternProbes(const AppRoad& road, const QRect& view, const QRect& paintWindow) {
  const QPoint q(paintWindow.width() / 4, paintWindow.height() / 4);
  const QPoint tl = paintWindow.topLeft() + q;
  return {road.onViewer(view, tl), road.onViewer(view, tl + QPoint(2 * q.x(), 0)), road.onViewer(view, tl + 2 * q),
          road.onViewer(view, tl + QPoint(0, 2 * q.y()))};
}
const std::vector<QColor> kPattern{Qt::red, Qt::green, Qt::blue, Qt::white};

TEST_F(AppEndToEnd, TwoComputersPairThroughTheirWindowsAndBothQuit) {
  ASSERT_TRUE(road.launchHost());
  ASSERT_TRUE(road.launchViewer());
  ASSERT_TRUE(road.pair());
  ASSERT_TRUE(road.quit(viewer));
  ASSERT_TRUE(road.quit(host));
}

TEST_F(AppEndToEnd, ASessionShowsTheHostsScreenAndCarriesInputAndClipboardBothWays) {
  ASSERT_TRUE(road.launchHost());
  ASSERT_TRUE(road.launchViewer());
  // On the host's screen, left of where its own windows open: a pattern of
  // four colours and a program with a text field over a pad.
  const QRect paintWindow(20, 40, 420, 300), inputWindow(20, 380, 420, 300);
  auto paint = host.startPeer(peerArguments("paint", paintWindow));
  auto input = host.startPeer(peerArguments("input", inputWindow));
  ASSERT_TRUE(paint->waitLine("painted 0")) << paint->errorOutput().toStdString();
  const QRect edit = geometry(*input, "edit"), pad = geometry(*input, "pad");
  ASSERT_FALSE(edit.isEmpty() || pad.isEmpty()) << input->errorOutput().toStdString();

  ASSERT_TRUE(road.pair());
  QRect view;
  ASSERT_TRUE(road.connect(&view));

  // The session window shows the host's screen: the pattern's quadrants.
  QStringList seen;
  EXPECT_TRUE(viewer.waitColors(patternProbes(road, view, paintWindow), kPattern, kSeenMs, &seen))
      << seen.join(' ').toStdString();
  viewer.screenshot(QStringLiteral("e2e-app-viewer-session"));

  // A click in the session window lands on the host's pad at that place.
  const QPoint spot = pad.center();
  ASSERT_TRUE(viewer.click(road.onViewer(view, spot)));
  EXPECT_TRUE(waitLineWhere(*input, "press left ", [&](const QList<QByteArray>& f) {
    return std::abs(f.value(2).toInt() - spot.x()) <= 2 && std::abs(f.value(3).toInt() - spot.y()) <= 2;
  })) << input->lines().join('\n').toStdString();

  // Text typed in the session window arrives in the host's text field.
  const QPoint field = road.onViewer(view, edit.center());
  ASSERT_TRUE(viewer.click(field));
  const QString typed = QStringLiteral("Hello from the Laptop 42");
  ASSERT_TRUE(viewer.type(typed, field));
  EXPECT_TRUE(input->waitLine(textLine(typed), kSeenMs)) << input->lines().join('\n').toStdString();

  // Ctrl+V pastes what was copied on the viewer's desktop into the host's
  // field.
  const QString copied = QStringLiteral(" and copied there");
  auto copy = viewer.startPeer({"clip-set", QString::fromLatin1(copied.toUtf8().toBase64())});
  ASSERT_TRUE(copy->waitLine("owned")) << copy->errorOutput().toStdString();
  ASSERT_TRUE(viewer.keys("ctrl+v", field));
  EXPECT_TRUE(input->waitLine(textLine(typed + copied), kSeenMs)) << input->lines().join('\n').toStdString();

  // Ctrl+A, Ctrl+C copy the host's field onto the viewer's clipboard.
  ASSERT_TRUE(viewer.keys("ctrl+a", field));
  ASSERT_TRUE(viewer.keys("ctrl+c", field));
  EXPECT_TRUE(copy->waitLine("lost", kSeenMs)) << "the viewer's clipboard did not change";
  auto paste = viewer.startPeer({"clip-get"});
  EXPECT_EQ(paste->waitLine("clip").value_or("none"), "clip " + (typed + copied).toUtf8().toBase64());

  ASSERT_TRUE(road.disconnect());
  ASSERT_TRUE(road.quit(viewer));
  ASSERT_TRUE(road.quit(host));
}

// The computers of a network, set up as the README says: the relay on one of
// them over TLS, with a certificate both trust through their system's CA
// store, and its address kept in each program's settings. They pair, and one
// controls the other.
class AppOverTls : public ::testing::TestWithParam<RelayReach> {
 protected:
  void SetUp() override {
    road = std::make_unique<AppRoad>(AppEndToEnd::kHostScreen, AppEndToEnd::kViewerScreen, GetParam());
    if (!road->unavailable().isEmpty()) GTEST_SKIP() << road->unavailable().toStdString();
    ASSERT_TRUE(road->start());
  }
  void TearDown() override {
    // The case's name holds a "/" before the parameter's.
    if (HasFailure())
      road->report(std::cerr,
                   QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name())
                           .replace('/', '-') +
                       "-end");
  }

  std::unique_ptr<AppRoad> road;
};

TEST_P(AppOverTls, TwoComputersPairAndOneControlsTheOther) {
  ASSERT_TRUE(road->launchHost());
  ASSERT_TRUE(road->launchViewer());
  const QRect paintWindow(20, 40, 420, 300);
  auto paint = road->host->startPeer(peerArguments("paint", paintWindow));
  ASSERT_TRUE(paint->waitLine("painted 0")) << paint->errorOutput().toStdString();
  ASSERT_TRUE(road->pair());
  QRect view;
  ASSERT_TRUE(road->connect(&view));
  QStringList seen;
  EXPECT_TRUE(road->viewer->waitColors(patternProbes(*road, view, paintWindow), kPattern, kSeenMs, &seen))
      << seen.join(' ').toStdString();
  ASSERT_TRUE(road->disconnect());
  ASSERT_TRUE(road->quit(*road->viewer));
  ASSERT_TRUE(road->quit(*road->host));
}

INSTANTIATE_TEST_SUITE_P(, AppOverTls, ::testing::Values(RelayReach::Tls, RelayReach::TlsOnANetwork),
                         [](const ::testing::TestParamInfo<RelayReach>& info) {
                           return info.param == RelayReach::Tls ? "AtLocalhost" : "AtAnAddressThatIsNotLoopback";
                         });

}  // namespace
}  // namespace qm::e2e
