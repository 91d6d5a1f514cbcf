// The session window's rules without widgets: what it tells the host about
// the local screen, where the floating control sits, how the link reads, what
// the status overlay shows and what the panel lists.
#include "core/Settings.h"
#include "viewer/ui/ControlButtonPosition.h"
#include "viewer/ui/LinkSummary.h"
#include "viewer/ui/SessionPanelModel.h"
#include "viewer/ui/SessionStatus.h"
#include "viewer/ui/ViewportPolicy.h"

#include "../ViewerFakes.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {

// Checks the viewer's decision functions by feeding them literal inputs and comparing the results
// with literal answers, so no window or connection is needed. Most of these functions keep no
// state, and their tests can call them in any order. The two exceptions are ViewportPolicy, which
// remembers the last request it returned, and the placement and Retina settings, which live in a
// temporary file, so the steps of those tests build on one another. Tables carry a row name or the
// expected text into the failure message, and PrintTo lets googletest print a SessionStatus
// readably, with "<kept>" for an optional that holds nothing.
inline void PrintTo(const SessionStatus& s, std::ostream* os) {
  *os << "{visible " << s.visible << ", text " << (s.text ? s.text->toStdString() : "<kept>") << ", buttons "
      << (s.buttons ? (*s.buttons ? "shown" : "hidden") : "<kept>") << ", ended " << s.ended << ", capture "
      << s.captureShortcuts << "}";
}

namespace {

using Retina = ControlMessage::Retina;
using Viewport = ControlMessage::Viewport;

TEST(ViewportPolicy, ViewportAndHighResolutionRequestFollowTheScreen) {
  const ScreenMetrics laptop{{1512, 982}, 2.0, 32};
  EXPECT_EQ(ViewportPolicy::viewport(laptop), (Viewport{3024, 1964}));
  // The third metric comes off the height here, 982 - 32 = 950, but not in the viewport above,
  // which covers the full height: 982 * 2 = 1964. The request is in points, the viewport in device
  // pixels.
  EXPECT_EQ(ViewportPolicy::retina(laptop, true), (Retina{1512, 950}));
  EXPECT_EQ(ViewportPolicy::retina(laptop, false), (Retina{0, 0}));
  const ScreenMetrics plain{{1920, 1080}, 1.0, 0};
  EXPECT_EQ(ViewportPolicy::viewport(plain), (Viewport{1920, 1080}));
  EXPECT_EQ(ViewportPolicy::retina(plain, true), (Retina{0, 0}));
  // Fractions are truncated, also a scale just under two.
  const ScreenMetrics fractional{{1366.7, 768.9}, 1.25, 0.5};
  // The product is truncated, not the size: 1366.7 * 1.25 = 1708.375 gives 1708, where truncating
  // first would give 1707.
  EXPECT_EQ(ViewportPolicy::viewport(fractional), (Viewport{1708, 961}));
  // The subtraction also comes before truncation: 900.9 - 0.5 = 900.4 gives 900.
  EXPECT_EQ(ViewportPolicy::retina({{1440.9, 900.9}, 2.0, 0.5}, true), (Retina{1440, 900}));
  EXPECT_EQ(ViewportPolicy::retina({{1440, 900}, 1.99, 0}, true), (Retina{0, 0}));

  // Sent once per track, then only when it changes.
  ViewportPolicy policy;
  const ScreenMetrics other{{2560, 1440}, 2.0, 0};
  // What is compared is the resulting request, not the screen or the switch. That is why the later
  // step to the plain screen with the switch on returns nothing: it yields {0, 0}, which was the
  // last value returned.
  EXPECT_EQ(policy.retinaIfChanged(laptop, true), (Retina{1512, 950}));
  EXPECT_EQ(policy.retinaIfChanged(laptop, true), std::nullopt);
  EXPECT_EQ(policy.retinaIfChanged(other, true), (Retina{2560, 1440}));  // moved to another screen
  EXPECT_EQ(policy.retinaIfChanged(other, true), std::nullopt);          // and moved within it
  EXPECT_EQ(policy.retinaIfChanged(other, false), (Retina{0, 0}));       // switched off
  EXPECT_EQ(policy.retinaIfChanged(plain, true), std::nullopt);          // scale 1: still off
  EXPECT_EQ(policy.retinaIfChanged(other, true), (Retina{2560, 1440}));  // on again
  // Without this the next call would return nothing, since its value equals the last one, and the
  // new track would go without a request.
  policy.forget();                                                       // a new video track
  EXPECT_EQ(policy.retinaIfChanged(other, true), (Retina{2560, 1440}));
}

class ControlPosition : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // Declared after dir because members are built in order and destroyed in reverse: the directory
  // exists before the settings open their file and outlives them.
  Settings settings{dir.filePath("settings.conf")};
};

TEST_F(ControlPosition, StoredPlacementDefaultsAndClamping) {
  EXPECT_EQ(loadControlButtonPosition(settings), QPointF(1, 0));  // top right
  settings.setNumber(control::kXKey, 0);
  EXPECT_EQ(loadControlButtonPosition(settings), QPointF(0, 0));  // y missing reads 0
  settings.setNumber(control::kYKey, 0.4);
  EXPECT_EQ(loadControlButtonPosition(settings), QPointF(0, 0.4));
  settings.setNumber(control::kXKey, 1.7);  // written by something else: used as it is
  settings.setNumber(control::kYKey, -2);
  EXPECT_EQ(loadControlButtonPosition(settings), QPointF(1.7, -2));
  // Saving clamps each fraction to 0..1, so 1.7 becomes 1 and -2 becomes 0. Loading does not, as
  // the step before shows.
  saveControlButtonPosition(settings, 1.7, -2);
  EXPECT_EQ(loadControlButtonPosition(settings), QPointF(1, 0));
  saveControlButtonPosition(settings, 0, 0.625);
  // Writes the values out before a second Settings object reads the same file.
  settings.sync();
  Settings reopened(dir.filePath("settings.conf"));
  EXPECT_EQ(loadControlButtonPosition(reopened), QPointF(0, 0.625));
}

TEST_F(ControlPosition, RetinaIsOnUnlessABooleanSaysOtherwise) {
  EXPECT_TRUE(retinaDesktopDefault(settings));
  // A number is not a boolean, so a stored 0 leaves Retina on; only a stored false turns it off.
  settings.setNumber(control::kRetinaKey, 0);
  EXPECT_TRUE(retinaDesktopDefault(settings));
  settings.setBool(control::kRetinaKey, false);
  EXPECT_FALSE(retinaDesktopDefault(settings));
}

TEST(ControlGeometry, CentreSnapAndDragThreshold) {
  // The centre is 33 + (size - 66) * fraction on each axis: 33 + 1214 * 1 = 1247 across, and 33
  // down.
  EXPECT_EQ(control::centerFor({1, 0}, {1280, 760}), QPointF(1247, 33));  // 33 from the right and top
  EXPECT_EQ(control::centerFor({0, 1}, {1280, 760}), QPointF(33, 727));
  EXPECT_EQ(control::centerFor({0.5, 0.5}, {266, 166}), QPointF(133, 83));
  // 60 - 66 and 40 - 66 are negative, so the travel counts as 0 and the centre stays at 33, even
  // past the container's middle.
  EXPECT_EQ(control::centerFor({1, 1}, {60, 40}), QPointF(33, 33));  // no travel at all
  // Fractions outside 0..1 are not clamped here: 33 + 100 * 1.7 = 203 and 33 - 100 * 2 = -167.
  EXPECT_EQ(control::centerFor({1.7, -2}, {166, 166}), QPointF(203, -167));

  struct Snap {
    const char* what;
    QPointF center;
    QSizeF in;
    QPointF expected;
  };
  // Snapping inverts centerFor: (centre - 33) / (size - 66), with a divisor of at least 1. The x
  // fraction then goes to 0 or 1, split at 0.5, while y is only clamped. In 266 by 466 the travel
  // is 200 by 400, so x 99.9 gives 0.33 and goes left, and y 233 gives 0.5. In 66 by 66, (34 - 33)
  // / 1 = 1 on both axes.
  const Snap snaps[] = {
      {"left of the middle of the travel", {99.9, 233}, {266, 466}, {0, 0.5}},
      {"exactly half-way goes right", {133, 233}, {266, 466}, {1, 0.5}},
      {"right of it", {250, 33}, {266, 466}, {1, 0}},
      {"above the band", {20, -300}, {266, 466}, {0, 0}},
      {"below the band", {20, 900}, {266, 466}, {0, 1}},
      {"a container of 66: divides by one", {34, 34}, {66, 66}, {1, 1}},
      {"narrower than 66: divides by one", {32, 100}, {40, 40}, {0, 1}},
  };
  for (const Snap& s : snaps) EXPECT_EQ(snapControlButtonPosition(s.center, s.in), s.expected) << s.what;

  EXPECT_FALSE(control::isDrag({3.9, 0}));
  // Neither axis reaches 4 in this pair of cases, so it is the straight-line distance that counts,
  // and exactly 4 is already a drag.
  EXPECT_FALSE(control::isDrag({2.4, 3.1}));  // 3.92
  EXPECT_TRUE(control::isDrag({0, -4}));
  EXPECT_TRUE(control::isDrag({2.4, 3.2}));  // 4.0
}

LinkStats sample(LinkPath path, std::optional<double> rtt) {
  LinkStats s;
  s.path = path;
  s.roundTripMs = rtt;
  return s;
}

TEST(LinkSummary, LabelRoundTripAndQuality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    LinkPath path;
    std::optional<double> rtt;
    QString summary;
    LinkQuality quality;
  };
  // Quality depends on the round trip alone, so an unknown path can be good while its summary is
  // empty. The limits 80 and 200 belong to the worse side. Milliseconds are truncated, and a value
  // that is not finite or is far too large for an integer drops out of the text but still rates
  // poor.
  const Case cases[] = {
      {LinkPath::Unknown, std::nullopt, "", LinkQuality::unknown},
      {LinkPath::Unknown, 12.0, "", LinkQuality::good},
      {LinkPath::Direct, std::nullopt, "Direct", LinkQuality::unknown},
      {LinkPath::Local, 0.4, "Local \u00B7 0 ms", LinkQuality::good},
      {LinkPath::Relay, 123.9, "Relayed \u00B7 123 ms", LinkQuality::fair},
      {LinkPath::Direct, 79.9, "Direct \u00B7 79 ms", LinkQuality::good},
      {LinkPath::Direct, 80.0, "Direct \u00B7 80 ms", LinkQuality::fair},
      {LinkPath::Direct, 199.9, "Direct \u00B7 199 ms", LinkQuality::fair},
      {LinkPath::Direct, 200.0, "Direct \u00B7 200 ms", LinkQuality::poor},
      {LinkPath::Direct, 12345678.0, "Direct \u00B7 12345678 ms", LinkQuality::poor},
      {LinkPath::Relay, nan, "Relayed", LinkQuality::poor},
      {LinkPath::Relay, inf, "Relayed", LinkQuality::poor},
      {LinkPath::Relay, 1e300, "Relayed", LinkQuality::poor},
  };
  for (const Case& c : cases) {
    const LinkStats s = sample(c.path, c.rtt);
    EXPECT_EQ(linkSummary(s), c.summary) << c.summary.toStdString();
    EXPECT_EQ(linkQuality(s), c.quality) << c.summary.toStdString() << " " << c.rtt.value_or(-1);
  }
  // The badge puts this text where the summary would be empty.
  EXPECT_EQ(panel::badgeText(LinkStats{}), "Connecting\u2026");
  EXPECT_EQ(panel::badgeText(sample(LinkPath::Direct, std::nullopt)), "Direct");
}

TEST(SessionStatus, OverlayTable) {
  using Phase = ViewerService::ConnectionPhase;
  const PairedHost host{"id", "pub", "Studio", {}};
  // An empty session id stands for a request that has not gone out yet; only then does an
  // unreachable service change the text.
  auto conn = [&](Phase phase, QString session = "s1") {
    return std::optional<ViewerService::Connection>(ViewerService::Connection{session, host, phase});
  };
  const QString blocked = "The computer is waiting for someone there to allow screen recording again.";
  auto shown = [](QString text, bool capture = false) {
    return SessionStatus{true, text, false, false, capture};
  };
  // Hiding leaves text and buttons unset, so the overlay keeps what it last had. Shortcuts are
  // captured because the link is up.
  const SessionStatus hiddenConnected{false, std::nullopt, std::nullopt, false, true};
  struct Case {
    const char* what;
    std::optional<ViewerService::Connection> connection;
    // These are passed to SessionStatus::of in this order, so a row's flags read blocked,
    // interrupted, unreachable.
    bool blocked, interrupted, unreachable;
    SessionStatus expected;
    bool paired = true;
  };
  // Rows set flags that must not matter, to pin the precedence. Without a connection, while
  // negotiating and once ended, the phase decides alone. When connected, interrupted wins over
  // blocked, and unreachable is ignored.
  const Case cases[] = {
      {"no connection", std::nullopt, true, true, true, SessionStatus{}},
      {"waiting for the service while it is unreachable", conn(Phase::requesting(), ""), false, false, true,
       shown("No internet connection")},
      {"waiting for the service", conn(Phase::requesting(), ""), false, false, false,
       shown("Waiting for the computer\u2026")},
      {"requested while the service is unreachable", conn(Phase::requesting()), false, false, true,
       shown("Waiting for the computer\u2026")},
      {"negotiating", conn(Phase::negotiating()), true, true, true, shown("Connecting\u2026")},
      {"interrupted and blocked", conn(Phase::connected()), true, true, false, shown("Reconnecting\u2026")},
      {"interrupted", conn(Phase::connected()), false, true, false, shown("Reconnecting\u2026")},
      {"blocked only: shortcuts still go to the host", conn(Phase::connected()), true, false, false,
       shown(blocked, true)},
      {"connected", conn(Phase::connected()), false, false, true, hiddenConnected},
      {"ended", conn(Phase::ended("The computer ended the session.")), true, true, true,
       SessionStatus{true, "The computer ended the session.", true, true, false, true}},
      {"ended with markup shows the text as it is", conn(Phase::ended("<b>x</b>")), false, false, false,
       SessionStatus{true, "<b>x</b>", true, true, false, true}},
      {"ended with a host no longer paired: Close alone", conn(Phase::ended("The computer was forgotten.")),
       false, false, false, SessionStatus{true, "The computer was forgotten.", true, true, false, false},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionStatus::of(c.connection, c.blocked, c.interrupted, c.unreachable, c.paired), c.expected)
        << c.what;
  }
}

TEST(SessionPanelModel, DisplayRowsNeedTwoDisplaysAndMarkTheCurrentOne) {
  const DisplayDescriptor a{1, "Built-in"}, b{7, "Studio Display"}, c{9, "<i>TV</i>"};
  using Row = panel::DisplayRow;
  EXPECT_TRUE(panel::displayRows({}, std::nullopt).isEmpty());
  EXPECT_TRUE(panel::displayRows({a}, 1).isEmpty());
  // Rows keep the order given rather than sorting by id, as {b, a} below shows, and names pass
  // through with their markup untouched.
  EXPECT_EQ(panel::displayRows({a, b, c}, 7),
            (QList<Row>{{1, "Built-in", false}, {7, "Studio Display", true}, {9, "<i>TV</i>", false}}));
  EXPECT_EQ(panel::displayRows({b, a}, std::nullopt),
            (QList<Row>{{7, "Studio Display", false}, {1, "Built-in", false}}));
  // Id 3 is not in the list, so no row is marked, just as when the current display is unknown.
  EXPECT_EQ(panel::displayRows({b, a}, 3),
            (QList<Row>{{7, "Studio Display", false}, {1, "Built-in", false}}));
}

}  // namespace
}  // namespace qm
