#pragma once

#include "app/RebootReadiness.h"
#include "core/PairedList.h"
#include "core/SignalingPort.h"
#include "host/PermissionProbe.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>
#include <vector>

// What the host menu panel shows, as plain functions of the host's state, the
// permissions, the readiness snapshot and the panel's clock: every text and
// every choice of the panel that can be tested without drawing it.
namespace qm::panel {

// The two permissions as last read.
struct PermissionState {
  bool screen = false;
  bool input = false;
  bool operator==(const PermissionState&) const = default;
  bool complete() const { return screen && input; }

  static PermissionState read(PermissionProbe& probe) { return {probe.screen(), probe.input()}; }
};

// Signaling out of the ready state for longer than this reads as "cannot reach".
inline constexpr qint64 kUnreachableAfterMs = 15'000;

enum class StatusColor { Gray, Yellow, Green, Orange };

struct Status {
  StatusColor color;
  QString text;
  bool operator==(const Status&) const = default;
};

// Strictly more than 15 s between `unreachableSince` and `now`.
bool isUnreachableTooLong(const std::optional<QDateTime>& unreachableSince, const QDateTime& now);

// The header's dot and line.
Status status(const SignalingPort::State& signaling, PermissionState permissions, bool captureBlocked,
              const std::optional<QDateTime>& unreachableSince, const QDateTime& now);

// The orange box under the header: the missing permissions come first; the
// blocked capture only when nothing is missing.
enum class Notice { None, Checklist, CaptureBlocked };
Notice notice(PermissionState permissions, bool captureBlocked);

// "m:ss" left until `expires`, rounded to the nearest second (halves away from
// zero), never below 0:00.
QString expiryText(const QDateTime& expires, const QDateTime& now);

// The symbol of a device's row, by its platform word, compared exactly.
QString platformSymbol(const QString& platform);

// `date` relative to `reference` in the words of `locale`, numeric and in full
// ("5 minutes ago", "in 2 days"), in the largest calendar unit that is not
// zero.
QString relativeTime(const QDateTime& date, const QDateTime& reference, const QLocale& locale = QLocale());

// "Never connected", or "Last connected " and the time relative to `now`.
QString lastConnectedText(const PairedViewer& viewer, const QDateTime& now,
                          const QLocale& locale = QLocale());

// One row of the after-restart section.
struct ReadinessRow {
  enum class Action { None, OpenAtLogin, PowerFailureRestart, UsersAndGroups };
  QString title;
  bool done = false;
  Action action = Action::None;  // what "Turn on" does; None: no button
  bool operator==(const ReadinessRow&) const = default;
};
// `usersPane`: what the desktop offers for automatic login; where nothing
// applies, its row has no "Turn on".
std::vector<ReadinessRow> readinessRows(const RebootReadiness& readiness,
                                        const PaneGuide& usersPane = {.opens = true});

// "Quillomere " followed by the version (nothing when there is none).
QString versionLine(const QString& version);

}  // namespace qm::panel
