/*
 * Turns host state into the texts, colours and choices of a status panel. Nothing is kept between
 * calls, and the current time comes in as an argument, so the same inputs in the same time zone
 * and language give the same result. Choosing functions test conditions in a fixed order and
 * return at the first match; text functions map such a choice to a title, a body and a button
 * text. Where there is nothing to tell, the notice texts come back empty.
 */
#include "host/ui/HostPanelModel.h"

#include "kit/UntrustedText.h"

#include <QCoreApplication>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <cmath>

namespace qm::panel {

namespace {

// Free functions have no tr() of their own, so texts are looked up in one fixed translation
// context. Catalogue entries are keyed by that context: changing the string would leave them
// unfound and show the source text instead.
QString tr(const char* text) {
  return QCoreApplication::translate("HostMenuView", text);
}

}  // namespace

// With no start time the answer is false, and a start later than `now` gives a negative span,
// hence false too. A span of 15,000 ms is still false, 15,001 ms is true.
bool isUnreachableTooLong(const std::optional<QDateTime>& unreachableSince, const QDateTime& now) {
  return unreachableSince && unreachableSince->msecsTo(now) > kUnreachableAfterMs;
}

// The first check that matches decides the line, so the order is the priority. With no keyring and
// signaling stopped, the result is the orange "No keyring yet", not the gray "Off".
Status status(const SignalingPort::State& signaling, PermissionState permissions, bool captureBlocked,
              const std::optional<QDateTime>& unreachableSince, const QDateTime& now, KeyStoreState keys,
              bool storedIdentity, bool temporaryIdentity) {
  if (keys == KeyStoreState::Locked && !storedIdentity)
    return {StatusColor::Orange, tr("The keyring is locked")};
  if (keys == KeyStoreState::NoKeyring) return {StatusColor::Orange, tr("No keyring yet")};
  if (keys == KeyStoreState::KeyringAtNextLogin)
    return {StatusColor::Orange, tr("The keyring is available after the next login")};
  if (keys == KeyStoreState::Loading) return {StatusColor::Yellow, tr("Waiting for the keyring…")};
  // KeyStoreState::Failed has no check of its own: it shows only through this flag, and without it
  // the line goes on to describe signaling.
  if (temporaryIdentity) return {StatusColor::Orange, tr("Cannot read this computer's keys")};
  using Kind = SignalingPort::State::Kind;
  // Stopped and Connecting return from inside the switch. Only Ready leaves it, so the permission
  // checks below can take working signaling for granted.
  switch (signaling.kind()) {
    case Kind::Stopped:
      return {StatusColor::Gray, tr("Off")};
    case Kind::Connecting:
      if (isUnreachableTooLong(unreachableSince, now))
        return {StatusColor::Yellow,
                tr("Cannot reach Quillomere. Check this computer's internet connection.")};
      return {StatusColor::Yellow, tr("Connecting…")};
    case Kind::Ready:
      break;
  }
  // complete() looks at the screen and input permissions only, so the session needs its own test.
  // It comes first because granting permissions would not make an unshareable session work.
  if (!permissions.session)
    return {StatusColor::Orange, tr("This computer needs an X11 session to be shared")};
  if (!permissions.complete()) return {StatusColor::Orange, tr("Needs permissions to share the screen")};
  // A blocked capture changes only the colour: the devices still reach this computer, so the text
  // stays. The explanation is left to notice().
  return {captureBlocked ? StatusColor::Orange : StatusColor::Green,
          tr("Reachable from your paired devices")};
}

// Keeps the same order as the end of status(), so that the box and the header line speak of the
// same obstacle. Change both together.
Notice notice(PermissionState permissions, bool captureBlocked) {
  if (!permissions.session) return Notice::X11Session;
  if (!permissions.complete()) return Notice::Checklist;
  return captureBlocked ? Notice::CaptureBlocked : Notice::None;
}

// The keyring states are decided before `temporaryIdentity` is looked at: a locked keyring gives
// one of the two locked notices even when the identity is temporary, so the unlock button stays on
// offer.
KeyNotice keyNotice(KeyStoreState keys, bool temporaryIdentity, bool storedIdentity) {
  switch (keys) {
    case KeyStoreState::Locked:
      return storedIdentity ? KeyNotice::LockedWithKeys : KeyNotice::Locked;
    case KeyStoreState::NoKeyring:
      return KeyNotice::NoKeyring;
    case KeyStoreState::KeyringAtNextLogin:
      return KeyNotice::KeyringAtNextLogin;
    // A key that did not decode makes a temporary identity too, with a
    // store that answers.
    case KeyStoreState::Failed:
    case KeyStoreState::Ready:
      return temporaryIdentity ? KeyNotice::Failed : KeyNotice::None;
    // Loading raises no box, since status() already says that the keyring is awaited.
    case KeyStoreState::Loading:
      break;
  }
  return KeyNotice::None;
}

// A third text brings up the button, and KeyStoreNotice answers a press with unlock() whatever the
// text says. Creating and unlocking therefore lead to the same call, and a new case should name an
// action only if that call serves it.
NoticeText keyNoticeText(KeyNotice notice) {
  switch (notice) {
    case KeyNotice::Locked:
      return {tr("The keyring is locked"),
              tr("Quillomere keeps this computer's keys in the desktop's keyring. Until someone unlocks it "
                 "with its password, your devices cannot reach this computer."),
              tr("Unlock Keyring…")};
    case KeyNotice::LockedWithKeys:
      return {tr("The keyring is locked"),
              tr("Quillomere keeps this computer's keys in the desktop's keyring. Your devices can reach "
                 "this computer, but devices removed or added are saved only once someone unlocks it with "
                 "its password."),
              tr("Unlock Keyring…")};
    case KeyNotice::NoKeyring:
      return {tr("No keyring yet"),
              tr("Quillomere keeps this computer's keys in the desktop's keyring, which has not been created "
                 "yet. Until someone creates it with a password, your devices cannot reach this computer."),
              tr("Create Keyring…")};
    // Nothing here can make the desktop offer it sooner: no button.
    case KeyNotice::KeyringAtNextLogin:
      return {tr("Log out and in again"),
              tr("The desktop's keyring was made at this login and is available to Quillomere only after "
                 "you log out and log in again. Until then, your devices cannot reach this computer."),
              {}};
    case KeyNotice::Failed:
      return {tr("Cannot read this computer's keys"),
              tr("This computer's keys could not be read, so it uses a temporary identity that your paired "
                 "devices do not know. No device can be added meanwhile: it would not know this computer "
                 "after a restart. Open Quillomere again to try once more."),
              {}};
    case KeyNotice::None:
      break;
  }
  return {};
}

NoticeText pairedListNoticeText(PairedListFault fault) {
  switch (fault) {
    case PairedListFault::SetAside:
      return {tr("The paired devices could not be read"),
              tr("The saved list of devices that may control this computer is damaged. Quillomere kept a "
                 "copy of it and started a new list: pair your devices again."),
              {}};
    case PairedListFault::Unavailable:
      return {tr("The paired devices could not be read"),
              tr("The saved list of devices that may control this computer could not be read, so the "
                 "devices paired earlier are not shown and cannot connect. Devices paired now are not saved "
                 "either. Open Quillomere again to try once more."),
              {}};
    case PairedListFault::None:
      break;
  }
  return {};
}

NoticeText unsavedNoticeText(const UnsavedChanges& unsaved) {
  if (unsaved.isEmpty()) return {};
  // Only removals are followed here: a pairing says itself how it waits.
  const qsizetype count = unsaved.changes.size();
  // Takes an index into the changes without checking it. The conditional below evaluates only the
  // chosen branch, so name(1) runs only when there are two entries.
  auto name = [&](qsizetype i) { return tr("“%1”").arg(kit::isolatedName(unsaved.changes[i].name)); };
  // One removal gives “A”, two give “A” and “B”, three give "3 devices". Both names go into a
  // single arg() call, which fills the markers in one pass: a device name containing "%2" stays as
  // it is, where chained calls would replace it.
  const QString which = count == 1   ? name(0)
                        : count == 2 ? tr("%1 and %2").arg(name(0), name(1))
                                     : tr("%1 devices").arg(count);
  return {tr("Not saved yet: removing %1").arg(which),
          (count == 1 ? tr("%1 Quillomere saves the change as soon as it can. Until then the device stays "
                           "removed, even after Quillomere is opened again.")
                      : tr("%1 Quillomere saves the changes as soon as it can. Until then the devices stay "
                           "removed, even after Quillomere is opened again."))
              .arg(unsaved.reason()),
          {}};
}

NoticeText sessionNoticeText() {
  return {tr("Log in with an X11 session"),
          tr("This computer runs a Wayland session, which Quillomere cannot share. Log out, choose the X11 "
             "session on the login screen (in GNOME: the gear button, then “GNOME on Xorg”), and log in "
             "again."),
          {}};
}

// Minutes are neither padded nor turned into hours: 65 s reads "1:05" and 3600 s reads "60:00". An
// invalid date makes msecsTo() return 0, which reads "0:00".
QString expiryText(const QDateTime& expires, const QDateTime& now) {
  // Dividing by 1000.0 keeps the fraction for the rounding: 89,500 ms is 89.5 s, rounds to 90 and
  // reads "1:30". Integer division would give "1:29".
  const double left = now.msecsTo(expires) / 1000.0;
  // std::round rounds halves away from zero.
  const qint64 s = std::max<qint64>(0, static_cast<qint64>(std::round(left)));
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Any other word, an empty one or one in different case included, gets the general display symbol.
QString platformSymbol(const QString& platform) {
  if (platform == QLatin1String("iOS")) return QStringLiteral("iphone");
  if (platform == QLatin1String("iPadOS")) return QStringLiteral("ipad");
  if (platform == QLatin1String("macOS")) return QStringLiteral("laptopcomputer");
  return QStringLiteral("display");
}

// Measures the span in years, months, days and seconds, picks the largest unit that is not zero
// and lets ICU word it. From 20 December to 10 January no whole year or month has passed, but 21
// days have, so the text is "3 weeks ago".
QString relativeTime(const QDateTime& date, const QDateTime& reference, const QLocale& locale) {
  if (!date.isValid() || !reference.isValid()) return {};
  // Count whole calendar units from the earlier to the later moment, the
  // largest unit first, as a calendar subtracts dates.
  const bool past = date < reference;
  // Putting the earlier moment first keeps all spans at zero or above; `past` gives the direction
  // back when formatting. Local time makes the days and months those of the user's calendar.
  const QDateTime from = (past ? date : reference).toLocalTime();
  const QDateTime to = (past ? reference : date).toLocalTime();

  // Finds the largest n for which `from` plus n units is not after `to`. The estimate only saves
  // steps: the first loop corrects one that is too high, the second one that is too low. As `from`
  // is never after `to`, zero always fits.
  auto whole = [&](auto add, qint64 estimate) {
    qint64 n = std::max<qint64>(0, estimate);
    while (n > 0 && add(from, n) > to) --n;
    while (add(from, n + 1) <= to) ++n;
    return n;
  };
  const qint64 seconds = from.secsTo(to);
  const qint64 years = whole([](const QDateTime& d, qint64 n) { return d.addYears(int(n)); },
                             to.date().year() - from.date().year());
  // From 15 November 2023 to 10 February 2024 the estimate is 12 + 2 - 11 = 3. Three months would
  // end on 15 February, after `to`, so the result is 2.
  const qint64 months =
      whole([](const QDateTime& d, qint64 n) { return d.addMonths(int(n)); },
            (to.date().year() - from.date().year()) * 12 + to.date().month() - from.date().month());
  // Calendar days are not always 86,400 s long. Noon to noon across a spring clock change is
  // 82,800 s: the estimate is 0, and the second loop raises it to 1.
  const qint64 days = whole([](const QDateTime& d, qint64 n) { return d.addDays(n); }, seconds / 86400);

  qint64 count = 0;
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  // What is left over below the chosen unit is dropped: 13 days count as 1 week, and 119 seconds
  // as 1 minute.
  if (years > 0) {
    count = years, unit = UDAT_REL_UNIT_YEAR;
  } else if (months > 0) {
    count = months, unit = UDAT_REL_UNIT_MONTH;
  } else if (days >= 7) {
    count = days / 7, unit = UDAT_REL_UNIT_WEEK;
  } else if (days > 0) {
    count = days, unit = UDAT_REL_UNIT_DAY;
  } else if (seconds >= 3600) {
    count = seconds / 3600, unit = UDAT_REL_UNIT_HOUR;
  } else if (seconds >= 60) {
    count = seconds / 60, unit = UDAT_REL_UNIT_MINUTE;
  } else {
    count = seconds, unit = UDAT_REL_UNIT_SECOND;
  }

  // ICU calls do nothing once this code holds a failure, so the single check after formatting
  // covers the creation of the formatter as well.
  UErrorCode status = U_ZERO_ERROR;
  // The C and POSIX locales name no language, and ICU has no plural rules
  // for "C" ("1 seconds ago"): their texts are English, so are the rules.
  const icu::Locale icuLocale = locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage
                                    ? icu::Locale::getEnglish()
                                    : icu::Locale(locale.name().toLatin1().constData());
  icu::RelativeDateTimeFormatter formatter(icuLocale, status);
  icu::UnicodeString out;
  // A moment that is now reads as the future ("in 0 seconds"), as it does
  // with the platform formatters.
  formatter.formatNumeric(past ? -double(count) : double(count), unit, out, status);
  if (U_FAILURE(status)) return {};
  // Both sides hold UTF-16, so the characters need no conversion. The length is passed because the
  // buffer need not end in a null, and QString makes its own copy before `out` goes away.
  return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

// `locale` governs only the relative time; the words around it come from the installed
// translation.
QString lastConnectedText(const PairedViewer& viewer, const QDateTime& now, const QLocale& locale) {
  if (!viewer.lastConnectedAt) return tr("Never connected");
  return tr("Last connected %1").arg(relativeTime(viewer.lastConnectedAt->toDateTime(), now, locale));
}

// Each row pairs its state with an action that is None once the row is done, so a finished row
// never offers a button.
std::vector<ReadinessRow> readinessRows(const RebootReadiness& r, const PaneGuide& usersPane, KeyPlace keys) {
  using A = ReadinessRow::Action;
  std::vector<ReadinessRow> rows;
  rows.push_back({tr("Open Quillomere at login"), r.openAtLogin, r.openAtLogin ? A::None : A::OpenAtLogin});
  // An absent value means no row at all, which differs from a row that is not done.
  if (r.restartAfterPowerFailure) {
    const bool on = *r.restartAfterPowerFailure;
    rows.push_back({tr("Start up after a power failure"), on, on ? A::None : A::PowerFailureRestart});
  }
  // While disk encryption is on, this row is never done and has no action, whatever
  // `automaticLogin` says; the title gives the reason.
  if (r.diskEncryptionOn == true)
    rows.push_back({tr("Log in automatically (not possible while disk encryption is on)"), false, A::None});
  else
    rows.push_back({tr("Log in automatically"), r.automaticLogin,
                    r.automaticLogin || !usersPane.offered() ? A::None : A::UsersAndGroups});
  // Where the keys are matters only with automatic login. Files gives a finished row, Keyring an
  // open one that offers the move, and Unknown no row, since nothing can be claimed.
  if (r.automaticLogin && keys != KeyPlace::Unknown) {
    const bool files = keys == KeyPlace::Files;
    rows.push_back({tr("Keys available after an automatic login"), files, files ? A::None : A::KeysToFiles});
  }
  // Nothing here can mend it: the user corrects or removes the setting.
  if (!r.signalingProblem.isEmpty())
    rows.push_back({tr("Valid signaling address"), false, A::None, r.signalingProblem + QLatin1Char('.')});
  return rows;
}

// Only a known Keyring place spoils the result; Unknown does not, in line with readinessRows(),
// which adds no row for it.
bool readinessAllGood(const RebootReadiness& readiness, KeyPlace keys) {
  return readiness.allGood() && !(readiness.automaticLogin && keys == KeyPlace::Keyring);
}

// The texts fill the struct by position. All four are strings, so reordering the fields would swap
// them without a compile error.
KeysToFilesText keysToFilesText() {
  return {tr("Keep Quillomere's keys in its own files?"),
          tr("After an automatic login the desktop's keyring stays locked until someone types its password, "
             "so your devices cannot reach this computer. Quillomere can move its keys out of the keyring "
             "into files that only your user account can read. Anyone who can read your files could then "
             "use them."),
          tr("Move Keys"), tr("The keys were not moved")};
}

QString keysNotMovedText(const QString& why) {
  const QString stay = tr("They stay in the keyring.");
  // This must come before the first character is accessed below, as an empty string has none.
  if (why.isEmpty()) return stay;
  QString reason = why;
  reason[0] = reason[0].toUpper();
  // The full stop is added here, so `why` is expected without one: "disk full" becomes "Disk full.
  // They stay in the keyring."
  return tr("%1. %2").arg(reason, stay);
}

QString versionLine(const QString& version) {
  return tr("Quillomere %1").arg(version);
}

}  // namespace qm::panel
