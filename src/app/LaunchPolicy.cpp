/*
 * Decides from stored flags and the facts passed in whether a launch stays quiet and whether setup
 * is still needed. The two share the setup flag: checkSetup stores it, launchedQuietly reads it.
 */
#include "app/LaunchPolicy.h"

#include <ctime>

namespace qm::app {

bool launchedQuietly(Settings& settings, const LaunchFacts& facts) {
  const QString relaunchKey = QString::fromLatin1(kRelaunchingForUpdateKey);
  const std::optional<QDateTime> relaunched = settings.dateValue(relaunchKey);
  // Removed before the test, so one marker quiets at most one launch.
  settings.remove(relaunchKey);
  // In milliseconds: 599,999 is quiet, 600,000 is not.
  if (relaunched && relaunched->msecsTo(facts.now) < kRelaunchQuietSeconds * 1000) return true;

  const QString launchedKey = QString::fromLatin1(kLaunchedBeforeKey);
  const bool launchedBefore = settings.boolValue(launchedKey).value_or(false);
  settings.setBool(launchedKey, true);
  if (!launchedBefore && settings.boolValue(QString::fromLatin1(kSetupCompletedKey)).value_or(false))
    return true;

  if (facts.loginLaunch) return true;
  return facts.uptimeSeconds < kBootQuietSeconds;
}

SetupCheck checkSetup(Settings& settings, bool permissionsPresent, bool hasPairedViewers) {
  const QString key = QString::fromLatin1(kSetupCompletedKey);
  if (permissionsPresent) {
    if (hasPairedViewers) settings.setBool(key, true);
    // Read back from the settings, so a host once set up stays complete after its last viewer is
    // gone.
    if (settings.boolValue(key).value_or(false)) return SetupCheck::complete;
  }
  return SetupCheck::needsSetup;
}

bool hasArgument(const QStringList& arguments, const char* argument) {
  return arguments.contains(QString::fromLatin1(argument));
}

double systemUptimeSeconds() {
  timespec ts{};
  // A 0 makes launchedQuietly see a computer that has just started.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace qm::app
