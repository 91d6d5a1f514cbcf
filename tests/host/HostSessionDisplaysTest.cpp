// Display selection and the high-resolution desktop of a host session.
#include "host/SessionHarness.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::kinds;
using test::only;

// These tests drive a host session by control messages and check which display it captures, where
// its input goes and which display lists the viewer gets. SetUp starts each test on display 1 with
// the channels open, and select and retina then send the requests. Most checks compare what the
// harness fakes recorded with what the session reports. Taking a record empties it, so a test must
// take the old messages before the step it wants to check.
class HostSessionDisplays : public test::SessionTest {
 protected:
  void SetUp() override {
    // The window's centre is (500, 350); later tests use its frame to see whether it was moved to
    // the desktop and back.
    windows.add(7, QRectF(100, 50, 800, 600));  // a window on display 1
    started(1);
    openChannels();
    // What the start itself sent and slept is dropped, so that counts such as "one list" cover the
    // test's own steps alone.
    ctl->take();
    mv->take();
    sleeper.take();
  }
  // The display lists sent since the last call.
  std::vector<ControlMessage::Displays> lists() { return only<ControlMessage::Displays>(ctl->take()); }
  // Time has to pass after the request, as building a desktop includes waits and retries; checks
  // made after this call see the settled result.
  void retina(qint64 w, qint64 h) {
    send(ControlMessage::Retina{w, h});
    advance(1s, 100ms);
  }
  void select(DisplayId id) { send(ControlMessage::SelectDisplay{id}); }
};

TEST_F(HostSessionDisplays, SelectingADisplayMovesCaptureAndInputAndListsItAsCurrent) {
  input.put(QPointF(10, 10));
  // The press has no matching release, so the button is still down when the display changes.
  send(ControlMessage::Input{InputEvent::Button{MouseButton::left, true, 0.5, 0.5}});  // held on 1
  input.take();
  select(2);
  // The leading 1 is the capture that SetUp started; the selection adds the 2.
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{1, 2}));
  EXPECT_EQ(session->sharedDisplay(), 2u);
  EXPECT_EQ(session->inputDisplay(), 2u);
  EXPECT_EQ(input.take(), QStringList{"left up"}) << "held input is let go before input moves";
  auto sent = lists();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].current, 2u);

  // The display already shared is captured again and listed again.
  select(2);
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{1, 2, 2}));
  EXPECT_EQ(lists().size(), 1u);
}

TEST_F(HostSessionDisplays, AnUnknownDisplayOrTheDesktopsOwnChangesNothing) {
  select(42);
  retina(1512, 982);
  ASSERT_EQ(session->hiDpiDisplay(), std::optional<DisplayId>(100));
  ctl->take();
  // Taken after the desktop was built, since building it starts a capture of its own.
  const auto attempts = backend->attempts();
  select(100);
  // Display 2 exists, but with the listing failing the session cannot confirm it, so the request
  // is dropped like one for an unknown id.
  backend->failListing(true);
  select(2);
  EXPECT_EQ(backend->attempts(), attempts);
  EXPECT_TRUE(ctl->take().empty());
  EXPECT_EQ(session->inputDisplay(), 100u);
}

TEST_F(HostSessionDisplays, ADisplayThatCannotBeCapturedEndsTheSessionOrBlocksIt) {
  backend->failStarts(2);  // the display and the fallback to the main display
  select(2);
  EXPECT_EQ(linesContaining("display 2 could not be captured: stream could not start"), 1);
  EXPECT_EQ(failedReports, 1);
  // Access is still granted here, so the failed starts count as a failure and not as blocked
  // capture.
  EXPECT_FALSE(session->isCaptureBlocked());
  EXPECT_EQ(session->sharedDisplay(), 2u) << "the display asked for, for the recapture";
  EXPECT_EQ(lists().size(), 1u);

  // With access withdrawn, a failed start blocks the session instead: the count of failure reports
  // stays at the 1 from above.
  backend->setAccess(false);
  backend->failStarts(1);
  select(1);
  EXPECT_TRUE(session->isCaptureBlocked());
  EXPECT_EQ(failedReports, 1);
}

TEST_F(HostSessionDisplays, TheDesktopIsBuiltListedUnderThePhysicalNameAndRebuiltForAnotherSize) {
  retina(1512, 982);
  ASSERT_EQ(session->hiDpiDisplay(), std::optional<DisplayId>(100));
  EXPECT_EQ(hostLines("retina desktop 1512x982 on display 100, mirrored by 1"), 1);
  // The two ids part while a desktop is up: input and capture use the desktop, 100, while the
  // shared display stays the physical one it stands for, 1.
  EXPECT_EQ(session->inputDisplay(), 100u);
  EXPECT_EQ(session->sharedDisplay(), 1u);
  EXPECT_EQ(backend->last()->config().display, 100u);
  auto sent = lists();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].current, 100u);
  // Two physical displays and the desktop.
  ASSERT_EQ(sent[0].displays.size(), 3);
  EXPECT_EQ(sent[0].displays[2].id, 100u);
  EXPECT_EQ(sent[0].displays[2].name, "Built-in");
  EXPECT_FALSE(sent[0].displays[2].isVirtual);
  EXPECT_TRUE(port->find(100)->bounds.contains(windows.frames[7].center().toPoint()))
      << "the window went onto the desktop";

  // The same size again: nothing at all.
  retina(1512, 982);
  EXPECT_EQ(port->createdSpecs().size(), 1u);
  EXPECT_TRUE(ctl->take().empty());

  // Another size: the old desktop goes (capture back on 1 after 0.7 s), a new one comes.
  sleeper.take();
  retina(1000, 700);
  const auto waits = sleeper.take();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits[0], HostSession::kUnmirrorSettle);
  EXPECT_EQ(port->createdSpecs().size(), 2u);
  EXPECT_EQ(port->createdSpecs()[1].width, 1000);
  EXPECT_EQ(session->hiDpiDisplay(), std::optional<DisplayId>(101));
  EXPECT_EQ(port->liveVirtual(), std::vector<DisplayId>{101});
  const auto starts = backend->attempts();
  // Capture returns to the physical display before the old desktop is removed, then starts on the
  // new one: 1, then 101.
  EXPECT_EQ(std::vector<DisplayId>(starts.end() - 2, starts.end()), (std::vector<DisplayId>{1, 101}));
  // Capture moved twice, yet the viewer gets a single list, for the final state.
  EXPECT_EQ(lists().size(), 1u);

  // Off: back to display 1, the window where it was.
  retina(0, 0);
  EXPECT_FALSE(session->hiDpiDisplay());
  EXPECT_TRUE(port->liveVirtual().empty());
  EXPECT_EQ(session->inputDisplay(), 1u);
  EXPECT_EQ(backend->last()->config().display, 1u);
  EXPECT_EQ(windows.frames[7], QRectF(100, 50, 800, 600));
  sent = lists();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].current, 1u);
  EXPECT_EQ(sent[0].displays.size(), 2);

  // Off again, with no desktop up: nothing, not even a list.
  retina(0, 900);
  // A zero width is enough to mean off, whatever the height: 0x900 asks for no desktop.
  EXPECT_TRUE(ctl->take().empty());
}

TEST_F(HostSessionDisplays, SelectingAnotherDisplayTakesTheDesktopAlong) {
  retina(1512, 982);
  ASSERT_EQ(session->hiDpiDisplay(), std::optional<DisplayId>(100));
  ctl->take();
  sleeper.take();
  const size_t mirrorsBefore = port->mirrorCalls().size();
  select(2);
  // Mirroring ends, 0.7 s pass, capture moves to 2, the old desktop goes and
  // a new one of the same size is built on 2, mirrored by it.
  const auto mirrors = port->mirrorCalls();
  // Guards the index below: at least one call to end the old mirroring and one to begin the new.
  ASSERT_GE(mirrors.size(), mirrorsBefore + 2);
  EXPECT_EQ(mirrors[mirrorsBefore].display, 1u);
  // No master means that display 1 stops mirroring.
  EXPECT_EQ(mirrors[mirrorsBefore].master, std::nullopt);
  EXPECT_EQ(mirrors.back().display, 2u);
  EXPECT_EQ(mirrors.back().master, std::optional<DisplayId>(101));
  EXPECT_EQ(sleeper.take().front(), HostSession::kUnmirrorSettle);
  const auto starts = backend->attempts();
  EXPECT_EQ(std::vector<DisplayId>(starts.end() - 2, starts.end()), (std::vector<DisplayId>{2, 101}));
  EXPECT_EQ(session->sharedDisplay(), 2u);
  EXPECT_EQ(session->hiDpiDisplay(), std::optional<DisplayId>(101));
  EXPECT_EQ(port->createdSpecs().back().width, 1512);
  EXPECT_EQ(windows.frames[7], QRectF(100, 50, 800, 600)) << "the window went back to display 1";
  const auto sent = lists();
  ASSERT_EQ(sent.size(), 1u);
  // The current id is the new desktop's, but its name is that of display 2, which it now stands
  // for.
  EXPECT_EQ(sent[0].current, 101u);
  EXPECT_EQ(sent[0].displays.back().name, "Side");
}

TEST_F(HostSessionDisplays, RefusedMirroringLeavesTheDisplaySharedAsItIs) {
  // Refused three times, the desktop was made and captured for nothing; a
  // platform that says at once that it cannot mirror makes nothing at all.
  const struct {
    const char* name;
    bool canMirror;
    // Virtual displays made during the case, followed by the displays on which capture was
    // started, in order. In the first case capture goes to desktop 100 and then back to 1.
    size_t created;
    std::vector<DisplayId> captures;
  } cases[] = {
      {"refused three times", true, 1, {100, 1}},
      {"no mirroring at all", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closeSession();
    make(1);
    ASSERT_EQ(start(), std::nullopt);
    openChannels();
    ctl->take();
    // The fakes keep their records across both cases, so each case is measured from where the
    // previous one ended.
    const size_t createdBefore = port->createdSpecs().size();
    const size_t capturesBefore = backend->attempts().size();
    port->setCanMirror(c.canMirror);
    port->scriptMirror({false, false, false});
    log.clear();
    retina(1512, 982);
    EXPECT_EQ(hostLines("retina mirroring refused, sharing the display as it is"), 1);
    EXPECT_EQ(linesContaining("retina mirroring attempt"), c.canMirror ? 3 : 0);
    EXPECT_EQ(port->createdSpecs().size() - createdBefore, c.created);
    const auto attempts = backend->attempts();
    EXPECT_EQ(std::vector<DisplayId>(attempts.begin() + long(capturesBefore), attempts.end()), c.captures);
    EXPECT_FALSE(session->hiDpiDisplay());
    EXPECT_TRUE(port->liveVirtual().empty());
    EXPECT_EQ(session->inputDisplay(), 1u);
    EXPECT_EQ(session->sharedDisplay(), 1u);
    EXPECT_EQ(backend->last()->config().display, 1u);
    const auto sent = lists();
    // A refusal is still answered with a list, which tells the viewer that display 1 stays
    // current.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].current, 1u);
    EXPECT_EQ(sent[0].displays.size(), 2);
  }
}

TEST_F(HostSessionDisplays, ADesktopThatGoesAwayIsDroppedAndCaptureFollowsTheRestart) {
  retina(1512, 982);
  ASSERT_EQ(session->hiDpiDisplay(), std::optional<DisplayId>(100));
  ctl->take();
  // The display is removed before the stream reports its stop, so the restart finds it gone and
  // falls back to the main display.
  port->removeDisplay(100);
  backend->last()->emitStop(StreamStop::Kind::displayGone, "gone");
  advance(1100ms, 100ms);  // the capturer restarts on the main display
  EXPECT_EQ(hostLines("retina display 100 went away, capture is on 1"), 1);
  EXPECT_FALSE(session->hiDpiDisplay());
  EXPECT_EQ(session->sharedDisplay(), 1u);
  EXPECT_EQ(session->inputDisplay(), 1u);
  const auto sent = lists();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].current, 1u);
}

TEST_F(HostSessionDisplays, ARestartOnAnotherDisplayMovesInputThere) {
  select(2);
  ctl->take();
  port->removeDisplay(2);
  backend->last()->emitStop(StreamStop::Kind::displayGone, "gone");
  advance(1100ms, 100ms);
  EXPECT_EQ(backend->last()->config().display, 1u);
  // Unlike a selection that fails, where the display asked for is kept, a restart elsewhere
  // changes the shared display itself, from 2 to 1.
  EXPECT_EQ(session->sharedDisplay(), 1u);
  EXPECT_EQ(session->inputDisplay(), 1u);
  EXPECT_EQ(lists().size(), 1u);
}

}  // namespace
}  // namespace qm
