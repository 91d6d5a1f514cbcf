// The quiet-launch test and the setup check.
#include "app/LaunchPolicy.h"
#include "core/Settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using app::kLaunchedBeforeKey;
using app::kRelaunchingForUpdateKey;
using app::kSetupCompletedKey;

// A fixed instant passed to the policy as its current time, so an age of 599'999 ms stays just
// under the ten-minute limit however slowly the test runs.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);

struct QuietCase {
  const char* name;
  std::optional<qint64> relaunchedMsAgo;  // "relaunchingForUpdate", negative = in the future
  std::optional<bool> launchedBefore;
  std::optional<bool> setupCompleted;
  bool login;
  double uptime;
  bool quiet;
  std::optional<bool> launchedBeforeAfter;  // none: left absent
};

// An update mark less than 600 s old, or dated in the future, settles the matter before
// launchedBefore is touched, which is why the second row expects that key to stay absent. At
// exactly 600 s the mark no longer counts and the other rules decide: login, uptime below 180 s,
// or a completed setup with no launch recorded yet. Those paths leave launchedBefore true.
TEST(LaunchPolicy, QuietLaunchTable) {
  const QuietCase cases[] = {
      {"update relaunch just now", 1'000, true, true, false, 9999, true, true},
      {"update relaunch 599.999 s ago", 599'999, std::nullopt, true, false, 9999, true, std::nullopt},
      {"update relaunch 600 s ago", 600'000, true, true, false, 9999, false, true},
      {"update relaunch in the future", -5'000, false, false, false, 9999, true, false},
      {"first run", std::nullopt, std::nullopt, std::nullopt, false, 9999, false, true},
      {"first launch after a completed setup", std::nullopt, false, true, false, 9999, true, true},
      {"later launch, setup completed", std::nullopt, true, true, false, 9999, false, true},
      {"login launch", std::nullopt, true, true, true, 9999, true, true},
      {"just after boot", std::nullopt, true, true, false, 179.9, true, true},
      {"180 s after boot", std::nullopt, true, true, false, 180, false, true},
      {"old update relaunch falls through to the boot rule", 700'000, true, false, false, 10, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.conf"));
    // The minus turns an age into an offset: 1'000 is stored as one second before kNow, -5'000 as
    // five seconds after it.
    if (c.relaunchedMsAgo) settings.setDate(kRelaunchingForUpdateKey, kNow.addMSecs(-*c.relaunchedMsAgo));
    if (c.launchedBefore) settings.setBool(kLaunchedBeforeKey, *c.launchedBefore);
    if (c.setupCompleted) settings.setBool(kSetupCompletedKey, *c.setupCompleted);
    // This call decides and also rewrites the settings, so the stored values are checked after it
    // and each row starts with its own file.
    const bool quiet = app::launchedQuietly(settings, {kNow, c.login, c.uptime});
    EXPECT_EQ(quiet, c.quiet);
    // Both sides are optional, so a key left absent is told apart from a stored false.
    EXPECT_EQ(settings.boolValue(kLaunchedBeforeKey), c.launchedBeforeAfter);
    // Read once, gone for good: the next launch is judged by the other rules.
    EXPECT_FALSE(settings.dateValue(kRelaunchingForUpdateKey));
  }
}

// launchedBefore has to be true from the start: otherwise the second call could be quiet as the
// first launch after a completed setup, and the test would not show that the mark was used up.
TEST(LaunchPolicy, AnUpdateRelaunchIsQuietOnlyOnce) {
  QTemporaryDir dir;
  Settings settings(dir.filePath("s.conf"));
  settings.setBool(kLaunchedBeforeKey, true);
  settings.setBool(kSetupCompletedKey, true);
  settings.setDate(kRelaunchingForUpdateKey, kNow.addSecs(-10));
  EXPECT_TRUE(app::launchedQuietly(settings, {kNow, false, 9999}));
  EXPECT_FALSE(app::launchedQuietly(settings, {kNow, false, 9999}));
}

struct SetupCase {
  const char* name;
  bool permissions;
  bool paired;
  std::optional<bool> completedBefore;
  app::SetupCheck result;
  std::optional<bool> completedAfter;
};

// Pairing matters until completion is stored; after that, permissions alone decide. A missing
// permission asks for setup again but leaves the stored true in place.
TEST(LaunchPolicy, SetupCheckTable) {
  using app::SetupCheck;
  const SetupCase cases[] = {
      {"fresh, nothing paired", true, false, std::nullopt, SetupCheck::needsSetup, std::nullopt},
      {"permissions and a paired device complete it", true, true, std::nullopt, SetupCheck::complete, true},
      {"completed before", true, false, true, SetupCheck::complete, true},
      {"a missing permission reopens it", false, true, true, SetupCheck::needsSetup, true},
      {"a missing permission stores nothing", false, true, std::nullopt, SetupCheck::needsSetup,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    Settings settings(dir.filePath("s.conf"));
    if (c.completedBefore) settings.setBool(kSetupCompletedKey, *c.completedBefore);
    EXPECT_EQ(app::checkSetup(settings, c.permissions, c.paired), c.result);
    EXPECT_EQ(settings.boolValue(kSetupCompletedKey), c.completedAfter);
  }
}

TEST(LaunchPolicy, ArgumentsAreExactElements) {
  EXPECT_TRUE(app::hasArgument({"quillomere", "x", "--viewer"}, app::kViewerArgument));
  // Both strings begin with the viewer argument, so a prefix match would wrongly accept them.
  EXPECT_FALSE(app::hasArgument({"quillomere", "--viewer=1", "--viewers"}, app::kViewerArgument));
  EXPECT_GT(app::systemUptimeSeconds(), 0);
}

}  // namespace
}  // namespace qm::test
