// The application end to end through its windows: two computers pair, one
// controls the other in a session window, and both quit, all of it done with
// real X input on their desktops and checked on what their screens and
// accessibility trees show.
#include "AppWorld.h"

#include <QColor>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTest>

namespace qm::e2e {
namespace {

using AppRoad = AppWorld;

constexpr int kSeenMs = 60000;

// Each channel of a colour the screen shows within `tolerance` of the one
// expected (the video is lossy and scaled).
bool near(const QString& seen, const QColor& expected, int tolerance = 48) {
  const QColor c(seen);
  return c.isValid() && std::abs(c.red() - expected.red()) <= tolerance &&
         std::abs(c.green() - expected.green()) <= tolerance &&
         std::abs(c.blue() - expected.blue()) <= tolerance;
}

// The screen comes to show `expected` at `points`; the last colours seen.
bool showsColors(UserDesk& desk, const std::vector<QPoint>& points, const std::vector<QColor>& expected,
                 QStringList* seen) {
  return QTest::qWaitFor(
      [&] {
        *seen = desk.colors(points);
        if (seen->size() != qsizetype(expected.size())) return false;
        for (size_t i = 0; i < expected.size(); ++i)
          if (!near(seen->at(qsizetype(i)), expected[i])) return false;
        return true;
      },
      kSeenMs);
}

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

TEST_F(AppRoad, TwoComputersPairThroughTheirWindowsAndBothQuit) {
  ASSERT_NO_FATAL_FAILURE(launchHost());
  ASSERT_NO_FATAL_FAILURE(launchViewer());
  ASSERT_NO_FATAL_FAILURE(pairThroughWindows());
  ASSERT_NO_FATAL_FAILURE(quitThroughMenu(*viewer));
  ASSERT_NO_FATAL_FAILURE(quitThroughMenu(*host));
}

TEST_F(AppRoad, ASessionShowsTheHostsScreenAndCarriesInputAndClipboardBothWays) {
  ASSERT_NO_FATAL_FAILURE(launchHost());
  ASSERT_NO_FATAL_FAILURE(launchViewer());
  // On the host's screen, left of where its own windows open: a pattern of
  // four colours and a program with a text field over a pad.
  const QRect paintWindow(20, 40, 420, 300), inputWindow(20, 380, 420, 300);
  auto arguments = [](const char* mode, const QRect& r) {
    return QStringList{mode, QString::number(r.x()), QString::number(r.y()), QString::number(r.width()),
                       QString::number(r.height())};
  };
  auto paint = host->startPeer(arguments("paint", paintWindow));
  auto input = host->startPeer(arguments("input", inputWindow));
  ASSERT_TRUE(paint->waitLine("painted 0")) << paint->errorOutput().toStdString();
  const QRect edit = geometry(*input, "edit"), pad = geometry(*input, "pad");
  ASSERT_FALSE(edit.isEmpty() || pad.isEmpty()) << input->errorOutput().toStdString();

  ASSERT_NO_FATAL_FAILURE(pairThroughWindows());
  const QRect view = connectFromViewer();
  ASSERT_FALSE(view.isEmpty());

  // The session window shows the host's screen: the pattern's quadrants.
  const QPoint q(paintWindow.width() / 4, paintWindow.height() / 4);
  const QPoint tl = paintWindow.topLeft() + q;
  const std::vector<QPoint> probes{onViewer(view, tl), onViewer(view, tl + QPoint(2 * q.x(), 0)),
                                   onViewer(view, tl + 2 * q), onViewer(view, tl + QPoint(0, 2 * q.y()))};
  QStringList seen;
  EXPECT_TRUE(showsColors(*viewer, probes, {Qt::red, Qt::green, Qt::blue, Qt::white}, &seen))
      << seen.join(' ').toStdString();
  viewer->screenshot(QStringLiteral("e2e-app-viewer-session"));

  // A click in the session window lands on the host's pad at that place.
  const QPoint spot = pad.topLeft() + QPoint(pad.width() / 2, pad.height() / 2);
  ASSERT_TRUE(viewer->click(onViewer(view, spot)));
  EXPECT_TRUE(waitLineWhere(*input, "press left ", [&](const QList<QByteArray>& f) {
    return std::abs(f.value(2).toInt() - spot.x()) <= 2 && std::abs(f.value(3).toInt() - spot.y()) <= 2;
  })) << input->lines().join('\n').toStdString();

  // Text typed in the session window arrives in the host's text field.
  ASSERT_TRUE(viewer->click(onViewer(view, edit.center())));
  const QString typed = QStringLiteral("Hello from the Laptop 42");
  ASSERT_TRUE(viewer->type(typed));
  EXPECT_TRUE(input->waitLine(textLine(typed), kSeenMs)) << input->lines().join('\n').toStdString();

  // Ctrl+V pastes what was copied on the viewer's desktop into the host's
  // field.
  const QString copied = QStringLiteral(" and copied there");
  auto copy = viewer->startPeer({"clip-set", QString::fromLatin1(copied.toUtf8().toBase64())});
  ASSERT_TRUE(copy->waitLine("owned")) << copy->errorOutput().toStdString();
  ASSERT_TRUE(viewer->keys("ctrl+v"));
  EXPECT_TRUE(input->waitLine(textLine(typed + copied), kSeenMs)) << input->lines().join('\n').toStdString();

  // Ctrl+A, Ctrl+C copy the host's field onto the viewer's clipboard.
  ASSERT_TRUE(viewer->keys("ctrl+a"));
  ASSERT_TRUE(viewer->keys("ctrl+c"));
  EXPECT_TRUE(copy->waitLine("lost", kSeenMs)) << "the viewer's clipboard did not change";
  auto paste = viewer->startPeer({"clip-get"});
  EXPECT_EQ(paste->waitLine("clip").value_or("none"), "clip " + (typed + copied).toUtf8().toBase64());

  // The floating control's panel leaves the session: the window closes.
  ASSERT_TRUE(viewer->clickOn({node("", "Controls")})) << viewer->tree().toStdString();
  viewer->screenshot(QStringLiteral("e2e-app-viewer-session-panel"));
  ASSERT_TRUE(viewer->clickOn({node("push button", "Disconnect")})) << viewer->tree().toStdString();
  EXPECT_TRUE(viewer->gone({node("", "Remote screen")})) << viewer->tree().toStdString();

  ASSERT_NO_FATAL_FAILURE(quitThroughMenu(*viewer));
  ASSERT_NO_FATAL_FAILURE(quitThroughMenu(*host));
}

}  // namespace
}  // namespace qm::e2e
