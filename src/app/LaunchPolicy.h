#pragma once

#include "core/Settings.h"

#include <QDateTime>
#include <QStringList>

#include <functional>

namespace qm::app {

// Settings keys of the launch (verbatim: other versions read them too).
inline constexpr char kSetupCompletedKey[] = "setupCompleted";
inline constexpr char kLaunchedBeforeKey[] = "launchedBefore";
inline constexpr char kRelaunchingForUpdateKey[] = "relaunchingForUpdate";

// The argument that the autostart entry adds: the desktop session started us.
inline constexpr char kLoginArgument[] = "--login";
// The argument that opens the list of paired computers instead of the home window.
inline constexpr char kViewerArgument[] = "--viewer";
// Set in the environment of a run under a test runner: no window opens by
// itself at launch and quitting is immediate.
inline constexpr char kTestRunnerVariable[] = "XCTestConfigurationFilePath";

// A relaunch after an update is quiet for this long.
inline constexpr qint64 kRelaunchQuietSeconds = 600;
// A launch this soon after the computer started is quiet.
inline constexpr double kBootQuietSeconds = 180;

// Whether a launch shows the home window by itself. Decided once per launch,
// before anything else runs, because it writes the settings it reads.
struct LaunchFacts {
  QDateTime now;
  bool loginLaunch = false;  // started by the desktop session at login
  double uptimeSeconds = 0;  // since the computer started
};

// The quiet-launch test; the first rule that holds makes the launch quiet:
//  1. "relaunchingForUpdate" (always removed) lies less than 600 s back, or
//     in the future; "launchedBefore" is then left alone;
//  2. "launchedBefore" was not yet set (it is set now) while "setupCompleted" is;
//  3. the desktop session started us at login;
//  4. the computer has been up for less than 180 s.
bool launchedQuietly(Settings& settings, const LaunchFacts& facts);

// What the setup check finds. The permissions and the paired viewers are
// read by the caller; the check stores "setupCompleted" when the host is
// plainly set up already (permissions present and a device paired).
enum class SetupCheck { complete, needsSetup };
SetupCheck checkSetup(Settings& settings, bool permissionsPresent, bool hasPairedViewers);

// The process arguments hold this exact element.
bool hasArgument(const QStringList& arguments, const char* argument);

// Seconds since the computer started, suspended time included.
double systemUptimeSeconds();

}  // namespace qm::app
