/*
 * Checks when UpdateGate runs the installation it is handed, and what it leaves behind for the
 * next launch. readyToInstall() stores an action that runs on a later turn once all four activity
 * answers are false; until then the gate looks again at each retry. willRelaunch() writes a date
 * to the settings, which launchedQuietly() reads at the next start. A virtual time serves as both
 * clock and scheduler, so nothing happens until a test advances it, and advance(0.0) runs just
 * what is already due.
 */
#include "app/update/UpdateGate.h"

#include "app/LaunchPolicy.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "support/VirtualTime.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

struct FakeActivity : UpdateActivity {
  bool activeViewer = false, viewerBusy = false, pairing = false, leaving = false;
  bool hostHasActiveViewer() const override { return activeViewer; }
  bool viewerConnectingOrConnected() const override { return viewerBusy; }
  bool pairingBusy() const override { return pairing; }
  bool quitting() const override { return leaving; }
};

// The gate works with the activity, the settings and the time, so it is declared after them: it is
// built last and destroyed first. It sits in a unique_ptr so that a test can end it early.
// action() captures the rig itself, which must therefore stay in place while an action is held.
struct GateRig {
  QTemporaryDir dir;
  Settings settings{dir.filePath("settings.conf")};
  test::VirtualTime time;
  FakeActivity activity;
  std::unique_ptr<UpdateGate> gate = std::make_unique<UpdateGate>(activity, settings, time, time);
  int installs = 0;
  std::function<void()> action() {
    return [this] { ++installs; };
  }
};

TEST(UpdateGate, AnUpdateReadyWhileIdleIsInstalledAtOnce) {
  GateRig rig;
  log::TestSink logs;
  rig.gate->readyToInstall(rig.action());
  EXPECT_EQ(rig.installs, 0) << "on a later turn, not inside the call";
  rig.time.advance(0.0);
  EXPECT_EQ(rig.installs, 1);
  EXPECT_FALSE(rig.gate->holding());
  EXPECT_EQ(logs.count(log::Category::Host, "installing a downloaded update"), 1);
}

// Only a relaunch that has started is marked: an installation that fails
// starts nothing, and the launch after it shows its window as usual.
TEST(UpdateGate, OnlyARelaunchThatStartedMakesTheNextLaunchQuiet) {
  GateRig rig;
  rig.gate->readyToInstall(rig.action());
  rig.time.advance(0.0);
  ASSERT_EQ(rig.installs, 1);
  EXPECT_FALSE(rig.settings.dateValue(kRelaunchingForUpdateKey)) << "the installation did not relaunch";
  // Three seconds pass so that the expected date differs from the moment of installation: the mark
  // must carry the time of willRelaunch().
  rig.time.advance(seconds(3));
  rig.gate->willRelaunch();
  EXPECT_EQ(rig.settings.dateValue(kRelaunchingForUpdateKey),
            QDateTime::fromMSecsSinceEpoch(rig.time.wallMs(), Qt::UTC));
}

TEST(UpdateGate, EachKindOfActivityHoldsTheUpdateUntilTheFirstCheckAfterItEnds) {
  struct Case {
    const char* what;
    std::function<void(FakeActivity&, bool)> set;
  };
  const Case cases[] = {
      {"a viewer controls this computer", [](FakeActivity& a, bool on) { a.activeViewer = on; }},
      {"this computer's viewer is connecting or connected",
       [](FakeActivity& a, bool on) { a.viewerBusy = on; }},
      {"a pairing is open or awaits a decision", [](FakeActivity& a, bool on) { a.pairing = on; }},
      // Installing now would start the program again after the user quit it.
      {"the program is quitting", [](FakeActivity& a, bool on) { a.leaving = on; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case keeps the install count, the settings and the time of the checks
    // from carrying over.
    GateRig rig;
    c.set(rig.activity, true);
    rig.gate->readyToInstall(rig.action());
    rig.time.advance(0.0);
    // Checks fall at 0, 60, 120 and 180 s, all of them busy. The activity ends at 190 s, nothing
    // happens up to 239 s, and the check at 240 s installs.
    rig.time.advance(UpdateGate::kRetry * 3);
    EXPECT_EQ(rig.installs, 0);
    EXPECT_TRUE(rig.gate->holding());
    EXPECT_FALSE(rig.settings.dateValue(kRelaunchingForUpdateKey));

    // It ends a little after a check: the next check installs, not earlier.
    rig.time.advance(seconds(10));
    c.set(rig.activity, false);
    rig.time.advance(seconds(49));
    EXPECT_EQ(rig.installs, 0);
    rig.time.advance(seconds(1));
    EXPECT_EQ(rig.installs, 1);
    // Further retry periods show that the action is spent after one run.
    rig.time.advance(UpdateGate::kRetry * 3);
    EXPECT_EQ(rig.installs, 1);
  }
}

// The first action is handed over at 0 s and the second at 30 s, both while a viewer is active;
// that ends at 31 s. Whichever check comes first must find only the second action, and any later
// one must find nothing to run.
TEST(UpdateGate, ASecondReadyUpdateReplacesTheFirstAndRunsOnce) {
  GateRig rig;
  rig.activity.activeViewer = true;
  int first = 0, second = 0;
  rig.gate->readyToInstall([&] { ++first; });
  rig.time.advance(seconds(30));
  rig.gate->readyToInstall([&] { ++second; });
  rig.time.advance(seconds(1));
  rig.activity.activeViewer = false;
  // Two retry cycles run; the first to find the computer idle installs.
  rig.time.advance(UpdateGate::kRetry * 3);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(UpdateGate, AGateThatIsGoneInstallsNothing) {
  GateRig rig;
  rig.activity.pairing = true;
  rig.gate->readyToInstall(rig.action());
  rig.time.advance(0.0);
  // The gate goes while its update is still held, and then the activity ends. A check that
  // outlived the gate would now find the computer idle and install; pending() also shows that none
  // is left queued.
  rig.gate.reset();
  rig.activity.pairing = false;
  rig.time.advance(UpdateGate::kRetry * 2);
  EXPECT_EQ(rig.installs, 0);
  EXPECT_EQ(rig.time.pending(), 0u);
}

TEST(UpdateGate, TheLaunchAfterAnInstallationIsQuietAndTheOneAfterThatIsNot) {
  GateRig rig;
  rig.settings.setBool(kLaunchedBeforeKey, true);
  rig.settings.setBool(kSetupCompletedKey, true);
  // As the updater does once it has started the new program.
  rig.gate->readyToInstall([&rig] {
    ++rig.installs;
    rig.gate->willRelaunch();
  });
  rig.time.advance(0.0);
  ASSERT_EQ(rig.installs, 1);

  // Another process reads the settings file.
  Settings next(rig.dir.filePath("settings.conf"));
  LaunchFacts facts;
  // The mark was written with the virtual wall time, so the launch is dated from the same clock,
  // five seconds later.
  facts.now = QDateTime::fromMSecsSinceEpoch(rig.time.wallMs() + 5000, Qt::UTC);
  facts.uptimeSeconds = 3600;
  // The same facts give two different answers, so the first call uses up the mark in the settings.
  // Swapping or repeating these calls changes the result.
  EXPECT_TRUE(launchedQuietly(next, facts));
  EXPECT_FALSE(launchedQuietly(next, facts));
}

}  // namespace
}  // namespace qm::app
