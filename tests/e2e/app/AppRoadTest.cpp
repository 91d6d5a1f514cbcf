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
 protected:
  static constexpr QSize kHostScreen{1280, 720};
  static constexpr QSize kViewerScreen{1920, 1080};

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
  const QPoint q(paintWindow.width() / 4, paintWindow.height() / 4);
  const QPoint tl = paintWindow.topLeft() + q;
  const std::vector<QPoint> probes{road.onViewer(view, tl), road.onViewer(view, tl + QPoint(2 * q.x(), 0)),
                                   road.onViewer(view, tl + 2 * q),
                                   road.onViewer(view, tl + QPoint(0, 2 * q.y()))};
  QStringList seen;
  EXPECT_TRUE(viewer.waitColors(probes, {Qt::red, Qt::green, Qt::blue, Qt::white}, kSeenMs, &seen))
      << seen.join(' ').toStdString();
  viewer.screenshot(QStringLiteral("e2e-app-viewer-session"));

  // A click in the session window lands on the host's pad at that place.
  const QPoint spot = pad.center();
  ASSERT_TRUE(viewer.click(road.onViewer(view, spot)));
  EXPECT_TRUE(waitLineWhere(*input, "press left ", [&](const QList<QByteArray>& f) {
    return std::abs(f.value(2).toInt() - spot.x()) <= 2 && std::abs(f.value(3).toInt() - spot.y()) <= 2;
  })) << input->lines().join('\n').toStdString();

  // Text typed in the session window arrives in the host's text field.
  ASSERT_TRUE(viewer.click(road.onViewer(view, edit.center())));
  const QString typed = QStringLiteral("Hello from the Laptop 42");
  ASSERT_TRUE(viewer.type(typed));
  EXPECT_TRUE(input->waitLine(textLine(typed), kSeenMs)) << input->lines().join('\n').toStdString();

  // Ctrl+V pastes what was copied on the viewer's desktop into the host's
  // field.
  const QString copied = QStringLiteral(" and copied there");
  auto copy = viewer.startPeer({"clip-set", QString::fromLatin1(copied.toUtf8().toBase64())});
  ASSERT_TRUE(copy->waitLine("owned")) << copy->errorOutput().toStdString();
  ASSERT_TRUE(viewer.keys("ctrl+v"));
  EXPECT_TRUE(input->waitLine(textLine(typed + copied), kSeenMs)) << input->lines().join('\n').toStdString();

  // Ctrl+A, Ctrl+C copy the host's field onto the viewer's clipboard.
  ASSERT_TRUE(viewer.keys("ctrl+a"));
  ASSERT_TRUE(viewer.keys("ctrl+c"));
  EXPECT_TRUE(copy->waitLine("lost", kSeenMs)) << "the viewer's clipboard did not change";
  auto paste = viewer.startPeer({"clip-get"});
  EXPECT_EQ(paste->waitLine("clip").value_or("none"), "clip " + (typed + copied).toUtf8().toBase64());

  ASSERT_TRUE(road.disconnect());
  ASSERT_TRUE(road.quit(viewer));
  ASSERT_TRUE(road.quit(host));
}

}  // namespace
}  // namespace qm::e2e
