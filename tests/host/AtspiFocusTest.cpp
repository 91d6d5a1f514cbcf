// The focused text field of another program, read from the accessibility bus.
#include "platform/atspi/AtspiFocusSource.h"

#include "host/TextFocusWatcher.h"

#include "FakeDisplayPort.h"
#include "support/PeerProcess.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::PeerProcess;

QRect geometry(PeerProcess& peer, const QByteArray& name) {
  peer.send("geom " + name);
  const auto line = peer.waitFor("geom " + name);
  if (!line) return {};
  const auto parts = line->split(' ');
  return QRect(parts[2].toInt(), parts[3].toInt(), parts[4].toInt(), parts[5].toInt());
}

// Polls until `accept` takes what the source says, bounded; `last` gets the
// last answer.
bool pollUntil(FocusSource& source, std::function<bool(const std::optional<FocusedElement>&)> accept,
               std::optional<FocusedElement>* last = nullptr, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    auto element = source.focused();
    if (last) *last = element;
    if (accept(element)) return true;
    if (timer.elapsed() > timeoutMs) return false;
    QTest::qWait(50);
  }
}

bool isText(const std::optional<FocusedElement>& e) {
  return e && e->isText && e->frame;
}
bool isOther(const std::optional<FocusedElement>& e) {
  return e && !e->isText;
}

TEST(AtspiFocus, FollowsFocusBetweenFieldsAndButtons) {
  PeerProcess peer({"focus", "200", "150"});
  ASSERT_TRUE(peer.waitFor("ready"));
  auto source = atspi::AtspiFocusSource::create();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->available());

  // The line edit had the focus before we started listening: found by search.
  const QRect edit = geometry(peer, "edit");
  std::optional<FocusedElement> element;
  ASSERT_TRUE(pollUntil(*source, isText, &element));
  EXPECT_LE(std::abs(element->frame->x() - edit.x()) + std::abs(element->frame->y() - edit.y()), 2);
  EXPECT_NEAR(element->frame->height(), edit.height(), 2);
  if (element->caret) {
    EXPECT_GE(element->caret->top(), edit.top() - 1);
    EXPECT_LE(element->caret->bottom(), edit.bottom() + 2);
  }

  peer.send("focus button");
  ASSERT_TRUE(peer.waitFor("focused button"));
  EXPECT_TRUE(pollUntil(*source, isOther));

  peer.send("focus area");
  ASSERT_TRUE(peer.waitFor("focused area"));
  const QRect area = geometry(peer, "area");
  ASSERT_TRUE(pollUntil(
      *source, [&](auto& e) { return isText(e) && std::abs(e->frame->y() - area.y()) <= 2; }, &element));
  // The caret sits at the end of the text, after the last character of the
  // second line, where toolkits give no box of its own.
  ASSERT_TRUE(element->caret);
  EXPECT_GT(element->caret->height(), 0);
  EXPECT_TRUE(QRectF(area).contains(element->caret->topLeft()));
  EXPECT_GT(element->caret->top(), area.top() + element->caret->height() / 2) << "on the second line";

  // The program quits: what we held goes stale and reads as nothing.
  peer.stop();
  EXPECT_TRUE(pollUntil(*source, [](auto& e) { return !e; }));
}

TEST(AtspiFocus, WatcherReportsTheFieldNormalisedToTheDisplay) {
  PeerProcess peer({"focus", "960", "540"});
  ASSERT_TRUE(peer.waitFor("ready"));
  test::FakeDisplayPort displays;
  displays.addDisplay(1, QRect(0, 0, 3840, 2160));
  TextFocusWatcher watcher(displays, 1, [] { return atspi::AtspiFocusSource::create(); });
  std::vector<TextFocusWatcher::Focus> reports;
  watcher.onChange = [&](const TextFocusWatcher::Focus& f) { reports.push_back(f); };
  watcher.start();

  const QRect edit = geometry(peer, "edit");
  auto waitForReport = [&](auto accept) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
      if (!reports.empty() && accept(reports.back())) return true;
      QTest::qWait(50);
    }
    return false;
  };
  ASSERT_TRUE(waitForReport([](auto& f) { return f.active && f.rect; }));
  const QRectF r = *reports.back().rect;
  EXPECT_NEAR(r.y() * 2160, edit.y(), 24);  // the caret, or the field, on the field's line
  EXPECT_NEAR(r.x() * 3840, edit.x(), edit.width());
  EXPECT_GT(r.height(), 0);
  EXPECT_LT(r.height(), 0.05);

  peer.send("focus button");
  ASSERT_TRUE(waitForReport([](auto& f) { return !f.active; }));
  const size_t count = reports.size();
  QTest::qWait(700);
  EXPECT_EQ(reports.size(), count) << "no further report while the focus stays put";
  watcher.stop();
}

}  // namespace
}  // namespace qm
