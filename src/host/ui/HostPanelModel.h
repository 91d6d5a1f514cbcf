#pragma once

#include "core/KeyStoreStatus.h"
#include "core/PairedChanges.h"
#include "core/PairedList.h"
#include "core/SignalingPort.h"
#include "host/PermissionProbe.h"
#include "host/ReadinessPort.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>
#include <vector>

// What the host menu panel shows, as plain functions of the host's state, the
// permissions, the readiness snapshot and the panel's clock: every text and
// every choice of the panel that can be tested without drawing it.
namespace qm::panel {

// The two permissions as last read, and whether the session can be shared
// at all (not a Wayland session).
struct PermissionState {
  bool screen = false;
  bool input = false;
  bool session = true;
  bool operator==(const PermissionState&) const = default;
  bool complete() const { return screen && input; }

  static PermissionState read(PermissionProbe& probe) {
    return {probe.screen(), probe.input(), probe.shareableSession()};
  }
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

// The header's dot and line. The key store comes first: without the keys
// there is no signaling to speak of. A keyring locked after this computer's
// stored identity was read (`storedIdentity`) keeps no device from reaching
// it: the line is then the signaling's. An identity made for this run alone
// (`temporaryIdentity`) is one that no paired device knows: signed in or
// not, none can reach this computer.
Status status(const SignalingPort::State& signaling, PermissionState permissions, bool captureBlocked,
              const std::optional<QDateTime>& unreachableSince, const QDateTime& now,
              KeyStoreState keys = KeyStoreState::Ready, bool storedIdentity = false,
              bool temporaryIdentity = false);

// The orange box under the header: a session that cannot be shared comes
// first, then the missing permissions; the blocked capture only when
// nothing else is wrong.
enum class Notice { None, X11Session, Checklist, CaptureBlocked };
Notice notice(PermissionState permissions, bool captureBlocked);

// The box about the key store, above that one: a keyring to unlock, one to
// create, one that comes with the next login, or keys that could not be
// read, which is said where this computer's identity is a temporary one
// (`temporaryIdentity`: the store failed for good, or the stored key did not
// decode), and only there: a paired list that could not be read has a box
// of its own (pairedListNoticeText).
// A keyring locked after the stored identity was read (`storedIdentity`)
// holds back only changes to the paired devices (LockedWithKeys).
enum class KeyNotice { None, Locked, LockedWithKeys, NoKeyring, KeyringAtNextLogin, Failed };
KeyNotice keyNotice(KeyStoreState keys, bool temporaryIdentity, bool storedIdentity = false);

// A box's texts, shared by the panel and the setup window. `action` is the
// button's text; empty: no button.
struct NoticeText {
  QString title;
  QString body;
  QString action;
  bool operator==(const NoticeText&) const = default;
};
NoticeText keyNoticeText(KeyNotice notice);
NoticeText sessionNoticeText();
// The box above the paired devices when the stored list could not be read;
// empty texts: no box.
NoticeText pairedListNoticeText(PairedListFault fault);
// The box above the paired devices while a removal is not saved yet (the key
// store turned it down so far): which, and why; empty texts: no box.
NoticeText unsavedNoticeText(const UnsavedChanges& unsaved);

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
  enum class Action { None, OpenAtLogin, PowerFailureRestart, UsersAndGroups, KeysToFiles };
  QString title;
  bool done = false;
  Action action = Action::None;  // what "Turn on" does; None: no button
  // What is wrong, in a sentence under the title; empty: nothing to say.
  QString detail;
  bool operator==(const ReadinessRow&) const = default;
};
// `usersPane`: what the desktop offers for automatic login; where nothing
// applies, its row has no "Turn on". With automatic login, where the keys
// are matters too: a keyring stays locked after an automatic login (nobody
// typed its password), the program's own files do not. A signaling address
// that cannot be used has a row of its own, with the reason, only then.
std::vector<ReadinessRow> readinessRows(const RebootReadiness& readiness,
                                        const PaneGuide& usersPane = {.opens = true},
                                        KeyPlace keys = KeyPlace::Unknown);
bool readinessAllGood(const RebootReadiness& readiness, KeyPlace keys = KeyPlace::Unknown);

// The question before the keys move, and the answer when they did not.
struct KeysToFilesText {
  QString message;
  QString informative;
  QString confirm;
  QString failedMessage;
};
KeysToFilesText keysToFilesText();
// The failed move's explanation: what went wrong (`why`, as the key store
// said it), and that the keys stay where they were.
QString keysNotMovedText(const QString& why);

// "Quillomere " followed by the version (nothing when there is none).
QString versionLine(const QString& version);

}  // namespace qm::panel
