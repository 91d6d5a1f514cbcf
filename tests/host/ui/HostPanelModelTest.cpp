// The panel's texts and choices as functions of the state they show.
#include "host/ui/HostPanelModel.h"
#include "kit/UntrustedText.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm::panel {
namespace {

using State = SignalingPort::State;

// A fixed present, handed to the functions as an argument, so the expected texts don't depend on
// when the test runs. It is in UTC; the relative-time tests build their own local `now` instead.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);

// The cast to whole milliseconds cuts off the rest, so a millisecond is the finest step a case can
// express: before(15.0) lies exactly 15000 ms before kNow.
QDateTime before(double seconds) {
  return kNow.addMSecs(-qint64(seconds * 1000));
}

// Covers the order in which the status is decided: a stopped host is "Off" whatever else holds, a
// connecting one ignores the permissions, and only a ready one looks at them. The key store
// arguments are left at their defaults here; the next test varies them.
TEST(HostPanelModel, StatusByTheSignalingStatePermissionsAndBlockedCapture) {
  // The third value, left out here, says whether the session can be shared. The green row relies
  // on it being true by default.
  const PermissionState all{true, true};
  const QString reachable = "Reachable from your paired devices";
  const QString cannot = "Cannot reach Quillomere. Check this computer's internet connection.";
  struct Case {
    const char* what;
    State signaling;
    PermissionState permissions;
    bool blocked;
    // Empty means that no start of an outage is given, and then a connecting host stays at
    // "Connecting…" with no time limit applied.
    std::optional<QDateTime> unreachableSince;
    Status expected;
  };
  // The limit is strict: at exactly 15.0 s the text is still "Connecting…", and one millisecond
  // more (15.001 s) turns it into the internet hint while the colour stays yellow. With a ready
  // host, blocked capture changes only the colour, green to orange, and keeps the text. A missing
  // permission changes the text too, and wins when capture is blocked as well.
  const Case cases[] = {
      {"stopped", State::stopped(), all, false, std::nullopt, {StatusColor::Gray, "Off"}},
      {"stopped, long unreachable", State::stopped(), all, false, before(600), {StatusColor::Gray, "Off"}},
      {"connecting", State::connecting(), all, false, std::nullopt, {StatusColor::Yellow, "Connecting…"}},
      {"connecting 15.0 s",
       State::connecting(),
       all,
       false,
       before(15.0),
       {StatusColor::Yellow, "Connecting…"}},
      {"connecting 15.1 s", State::connecting(), all, false, before(15.1), {StatusColor::Yellow, cannot}},
      {"connecting 15.001 s", State::connecting(), all, false, before(15.001), {StatusColor::Yellow, cannot}},
      {"connecting, missing permission",
       State::connecting(),
       {false, false},
       false,
       std::nullopt,
       {StatusColor::Yellow, "Connecting…"}},
      {"ready", State::ready("id"), all, false, std::nullopt, {StatusColor::Green, reachable}},
      {"ready, capture blocked",
       State::ready("id"),
       all,
       true,
       std::nullopt,
       {StatusColor::Orange, reachable}},
      {"ready, no input",
       State::ready("id"),
       {true, false},
       false,
       std::nullopt,
       {StatusColor::Orange, "Needs permissions to share the screen"}},
      {"ready, no screen, blocked",
       State::ready("id"),
       {false, true},
       true,
       std::nullopt,
       {StatusColor::Orange, "Needs permissions to share the screen"}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The expectation below doesn't end the test, so one run
    // reports every row that fails.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status(c.signaling, c.permissions, c.blocked, c.unreachableSince, kNow), c.expected);
  }
}

// Without its keys the host cannot sign in, so the key store speaks first;
// a session that cannot be shared comes before the permissions, which would
// not help there.
TEST(HostPanelModel, StatusByTheKeyStoreAndTheSession) {
  const PermissionState all{true, true};
  // Both permissions granted but the session not shareable, so a row that uses it shows the effect
  // of the session alone.
  const PermissionState wayland{true, true, false};
  const QString locked = "The keyring is locked";
  const QString x11 = "This computer needs an X11 session to be shared";
  struct Case {
    const char* what;
    KeyStoreState keys;
    State signaling;
    PermissionState permissions;
    Status expected;
    // The two flags come last and have defaults, so that most rows can omit them. They are filled
    // by position: a row with a temporary identity has to write `false` for the stored one first.
    bool storedIdentity = false;
    bool temporaryIdentity = false;
  };
  // Expected wherever the identity is a temporary one, with the key store Failed or Ready and the
  // host connecting or signed in. It is the flag that decides, not the store's state.
  const Status cannotRead{StatusColor::Orange, "Cannot read this computer's keys"};
  // Locked alone doesn't settle the status. Without a stored identity the row reads "The keyring
  // is locked", even on Wayland; with one, the signaling state decides, as if the store were open.
  // The session counts only once the host is ready: Wayland while connecting still reads
  // "Connecting…", but when signed in it goes before a missing input permission.
  const Case cases[] = {
      {"keys loading",
       KeyStoreState::Loading,
       State::stopped(),
       all,
       {StatusColor::Yellow, "Waiting for the keyring…"}},
      {"keyring locked", KeyStoreState::Locked, State::stopped(), all, {StatusColor::Orange, locked}},
      {"no keyring yet",
       KeyStoreState::NoKeyring,
       State::stopped(),
       all,
       {StatusColor::Orange, "No keyring yet"}},
      {"keyring offered at the next login",
       KeyStoreState::KeyringAtNextLogin,
       State::stopped(),
       all,
       {StatusColor::Orange, "The keyring is available after the next login"}},
      {"keyring locked, Wayland",
       KeyStoreState::Locked,
       State::stopped(),
       wayland,
       {StatusColor::Orange, locked}},
      // Locked after the keys were read: the devices reach this computer.
      {"keyring locked since the start, signed in",
       KeyStoreState::Locked,
       State::ready("id"),
       all,
       {StatusColor::Green, "Reachable from your paired devices"},
       true},
      {"keyring locked since the start, connecting",
       KeyStoreState::Locked,
       State::connecting(),
       all,
       {StatusColor::Yellow, "Connecting…"},
       true},
      // An identity made for this run: signed in, but no paired device knows it.
      {"keys failed, temporary identity signed in",
       KeyStoreState::Failed,
       State::ready("id"),
       all,
       cannotRead,
       false,
       true},
      {"keys failed, temporary identity connecting",
       KeyStoreState::Failed,
       State::connecting(),
       all,
       cannotRead,
       false,
       true},
      {"stored key damaged, temporary identity signed in",
       KeyStoreState::Ready,
       State::ready("id"),
       all,
       cannotRead,
       false,
       true},
      // Only the paired list failed: the stored identity signs in.
      {"list failed, stored identity signed in",
       KeyStoreState::Failed,
       State::ready("id"),
       all,
       {StatusColor::Green, "Reachable from your paired devices"},
       true},
      {"Wayland, signed in", KeyStoreState::Ready, State::ready("id"), wayland, {StatusColor::Orange, x11}},
      {"Wayland, no input either",
       KeyStoreState::Ready,
       State::ready("id"),
       {true, false, false},
       {StatusColor::Orange, x11}},
      {"Wayland, connecting",
       KeyStoreState::Ready,
       State::connecting(),
       wayland,
       {StatusColor::Yellow, "Connecting…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Blocked capture and the outage time stay fixed at "no", so differences between rows come
    // only from the keys, the identity, the signaling state and the permissions.
    EXPECT_EQ(status(c.signaling, c.permissions, false, std::nullopt, kNow, c.keys, c.storedIdentity,
                     c.temporaryIdentity),
              c.expected);
  }
}

// Only one notice is returned at a time, so each reason has to be tried together with the ones it
// should outrank.
TEST(HostPanelModel, TheSessionAndMissingPermissionsComeBeforeTheBlockedCapture) {
  struct Case {
    PermissionState permissions;
    bool blocked;
    Notice expected;
  };
  // {true, true, false} with blocked capture gives X11Session, and {false, true} with blocked
  // capture gives Checklist. CaptureBlocked is left for the case where the session and both
  // permissions are in order.
  const Case cases[] = {
      {{true, true}, false, Notice::None},
      {{true, true}, true, Notice::CaptureBlocked},
      {{true, false}, false, Notice::Checklist},
      {{false, true}, true, Notice::Checklist},
      {{false, false}, true, Notice::Checklist},
      {{true, true, false}, true, Notice::X11Session},
      {{false, false, false}, false, Notice::X11Session},
  };
  for (const auto& c : cases) EXPECT_EQ(notice(c.permissions, c.blocked), c.expected);
}

// Keys that could not be read are said only where the identity is a
// temporary one; a paired list that failed alone has its own box.
TEST(HostPanelModel, TheKeyStoresBoxAndItsTexts) {
  struct Case {
    KeyStoreState keys;
    bool temporaryIdentity;
    KeyNotice expected;
    // Kept last so that rows without a stored identity can leave it out. It separates the two
    // locked boxes: Locked without it, LockedWithKeys with it.
    bool storedIdentity = false;
  };
  const Case cases[] = {
      {KeyStoreState::Loading, false, KeyNotice::None},
      {KeyStoreState::Locked, false, KeyNotice::LockedWithKeys, true},
      {KeyStoreState::Ready, false, KeyNotice::None, true},
      {KeyStoreState::Ready, false, KeyNotice::None},
      // The stored key did not decode.
      {KeyStoreState::Ready, true, KeyNotice::Failed},
      {KeyStoreState::Locked, false, KeyNotice::Locked},
      {KeyStoreState::NoKeyring, false, KeyNotice::NoKeyring},
      {KeyStoreState::KeyringAtNextLogin, false, KeyNotice::KeyringAtNextLogin},
      {KeyStoreState::Failed, true, KeyNotice::Failed},
      {KeyStoreState::Failed, false, KeyNotice::None},
  };
  // keyNotice takes the temporary flag before the stored one, while status() takes them the other
  // way round. Both are bools, so a swap would compile without complaint. The rows have no names,
  // hence the inputs in the failure message.
  for (const Case& c : cases)
    EXPECT_EQ(keyNotice(c.keys, c.temporaryIdentity, c.storedIdentity), c.expected)
        << int(c.keys) << " temporary " << c.temporaryIdentity << " stored " << c.storedIdentity;
  // Both locked boxes offer the same button, whether or not the keys were read before the keyring
  // locked.
  EXPECT_EQ(keyNoticeText(KeyNotice::Locked).action, "Unlock Keyring…");
  EXPECT_EQ(keyNoticeText(KeyNotice::LockedWithKeys).action, "Unlock Keyring…");
  EXPECT_EQ(keyNoticeText(KeyNotice::NoKeyring).title, "No keyring yet");
  EXPECT_EQ(keyNoticeText(KeyNotice::NoKeyring).action, "Create Keyring…");
  // An empty action means that the box has no button.
  EXPECT_TRUE(keyNoticeText(KeyNotice::Failed).action.isEmpty());
  // Nothing the window could do would bring the keyring sooner: no button.
  EXPECT_EQ(keyNoticeText(KeyNotice::KeyringAtNextLogin).title, "Log out and in again");
  EXPECT_TRUE(keyNoticeText(KeyNotice::KeyringAtNextLogin).action.isEmpty());
  // With nothing to say the result equals a default-made NoticeText, which a caller can compare
  // against.
  EXPECT_EQ(keyNoticeText(KeyNotice::None), NoticeText{});
  EXPECT_EQ(sessionNoticeText().title, "Log in with an X11 session");
}

// A removal the key store has not taken is named, with why in the store's
// own terms, and with what holds meanwhile.
TEST(HostPanelModel, ARemovalNotSavedYetIsNamedWithWhy) {
  // The ending for a single device. It starts with a space because it is appended directly to the
  // reason; the plural wording is written out further down.
  const QString stays =
      " Quillomere saves the change as soon as it can. Until then the device stays removed, even after "
      "Quillomere is opened again.";
  // Statuses come in two kinds: the key store's own codes and negated errno values. Some have a
  // sentence of their own. -EIO stands for an errno without one, where the system's error text is
  // put in parentheses, and the last row for a number that is neither, which is shown as it is.
  const std::pair<qint32, QString> reasons[] = {
      {keystore::kInteractionNotAllowed, "The keyring is locked."},
      {keystore::kNoKeyring, "The desktop's keyring has not been created yet."},
      {keystore::kKeyringAtNextLogin, "The desktop's keyring is available only after the next login."},
      {keystore::kNotAvailable, "The keyring does not answer."},
      {-ENOSPC, "The disk is full."},
      {-EROFS, "The disk is read-only."},
      {-EACCES, "Quillomere may not write its key files."},
      {-EIO, "Quillomere cannot write its key files (Input/output error)."},
      {-25293, "The keyring did not take the change (error -25293)."},
  };
  const PairedChange phone{PairedChange::Kind::Forgotten, "p", "Phone"};
  // Inside this loop `status` is the number from the row and hides the function status(), which
  // can't be called here by that name.
  for (const auto& [status, reason] : reasons) {
    SCOPED_TRACE(status);
    const NoticeText text = unsavedNoticeText({{phone}, status});
    // The expected title goes through isolatedName as well, so this checks that the device name is
    // wrapped by it and that the quotation marks stand outside, without spelling out what the
    // wrapping adds.
    EXPECT_EQ(text.title, "Not saved yet: removing “" + kit::isolatedName("Phone") + "”");
    EXPECT_EQ(text.body, reason + stays);
    EXPECT_TRUE(text.action.isEmpty());
  }
  const PairedChange tablet{PairedChange::Kind::Forgotten, "t", "Tablet"};
  const PairedChange laptop{PairedChange::Kind::Forgotten, "l", "Laptop"};
  // Two removals share one notice and one reason: both names are in the title, each isolated
  // separately, and the body changes to "changes" and "devices".
  const NoticeText two = unsavedNoticeText({{phone, tablet}, -ENOSPC});
  EXPECT_EQ(two.title, "Not saved yet: removing “" + kit::isolatedName("Phone") + "” and “" +
                           kit::isolatedName("Tablet") + "”");
  EXPECT_EQ(two.body,
            "The disk is full. Quillomere saves the changes as soon as it can. Until then the devices stay "
            "removed, even after Quillomere is opened again.");
  // With three removals the title gives the count and no names.
  EXPECT_EQ(unsavedNoticeText({{phone, tablet, laptop}, -ENOSPC}).title, "Not saved yet: removing 3 devices");
  // Without removals there is no notice, whatever the default status is.
  EXPECT_EQ(unsavedNoticeText({}), NoticeText{});
}

// A failed move says what went wrong, as the key store said it.
TEST(HostPanelModel, KeysNotMovedSaysWhy) {
  // The reason gets a capital first letter and a full stop, and the rest of it, quotation marks
  // and status number included, passes through unchanged. An empty reason adds nothing, so the
  // text has no stray full stop or space in front.
  const std::pair<const char*, const char*> cases[] = {
      {"the keyring is locked", "The keyring is locked. They stay in the keyring."},
      {"no answer in time", "No answer in time. They stay in the keyring."},
      {"could not save \"identity.v2.host\" in a file (status -28)",
       "Could not save \"identity.v2.host\" in a file (status -28). They stay in the keyring."},
      {"", "They stay in the keyring."},
  };
  for (const auto& [why, text] : cases) EXPECT_EQ(keysNotMovedText(why), text) << why;
}

TEST(HostPanelModel, ExpiryTextRoundsHalvesUpAndNeverGoesBelowZero) {
  // Rounding to whole seconds has to come before the split into minutes: 59.6 becomes 60 and reads
  // "1:00", where splitting first could give "0:60". 179.5 rounds up to 180, "3:00", while 179.4
  // drops to 179, "2:59". A time already past is held at "0:00".
  const std::pair<double, const char*> cases[] = {
      {180, "3:00"},  {179.4, "2:59"}, {179.5, "3:00"}, {61, "1:01"}, {60, "1:00"},
      {59.6, "1:00"}, {9.5, "0:10"},   {0.4, "0:00"},   {0, "0:00"},  {-5, "0:00"},
  };
  for (const auto& [left, text] : cases) {
    SCOPED_TRACE(left);
    // The halves 179.5 and 9.5 are exact in binary, so they reach the function as exactly 179500
    // and 9500 ms and really test the tie. For the other fractions a lost millisecond wouldn't
    // change the result.
    EXPECT_EQ(expiryText(kNow.addMSecs(qint64(left * 1000)), kNow), text);
  }
}

TEST(HostPanelModel, PlatformSymbolsByExactWord) {
  // Neither case nor spaces are adjusted: "ios" and " iOS" both miss. Whatever doesn't match, the
  // empty platform included, gets "display".
  const std::pair<const char*, const char*> cases[] = {
      {"iOS", "iphone"},  {"iPadOS", "ipad"},    {"macOS", "laptopcomputer"},
      {"ios", "display"}, {"IPADOS", "display"}, {"MacOS", "display"},
      {"", "display"},    {"Linux", "display"},  {" iOS", "display"},
  };
  for (const auto& [platform, symbol] : cases) EXPECT_EQ(platformSymbol(platform), symbol) << platform;
}

TEST(HostPanelModel, RelativeTimesInTheLargestCalendarUnit) {
  // Mid-January, far from any change of the clocks.
  const QDateTime now(QDate(2024, 1, 17), QTime(12, 0), Qt::LocalTime);
  // Set explicitly so that the language of the machine running the test has no influence.
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  // Units are cut down, not rounded: 90 minutes is "1 hour", 36 hours "1 day" and 10 days "1
  // week". Months and years follow the calendar: 40 days back is 8 December, one full month and
  // some days. A difference of zero takes the future form, "in 0 seconds".
  const std::pair<QDateTime, const char*> cases[] = {
      {now.addSecs(-30), "30 seconds ago"},    {now.addSecs(-60), "1 minute ago"},
      {now.addSecs(-5 * 60), "5 minutes ago"}, {now.addSecs(-90 * 60), "1 hour ago"},
      {now.addSecs(-36 * 3600), "1 day ago"},  {now.addDays(-6), "6 days ago"},
      {now.addDays(-10), "1 week ago"},        {now.addDays(-40), "1 month ago"},
      {now.addDays(-400), "1 year ago"},       {now, "in 0 seconds"},
      {now.addSecs(120), "in 2 minutes"},
  };
  for (const auto& [date, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(relativeTime(date, now, en), text);
  }
  EXPECT_EQ(relativeTime(now.addSecs(-5 * 60), now, QLocale(QLocale::German, QLocale::Germany)),
            "vor 5 Minuten");
}

// A locale without a language (what C.UTF-8 and POSIX report) reads English,
// singular included.
TEST(HostPanelModel, RelativeTimesFollowTheLanguageOfTheLocale) {
  const QDateTime now(QDate(2024, 1, 17), QTime(12, 0), Qt::LocalTime);
  struct Case {
    const char* locale;
    const char* oneSecond;
    const char* fiveMinutes;
  };
  const Case cases[] = {
      {"C", "1 second ago", "5 minutes ago"},       {"POSIX", "1 second ago", "5 minutes ago"},
      {"C.UTF-8", "1 second ago", "5 minutes ago"}, {"en_US", "1 second ago", "5 minutes ago"},
      {"de_DE", "vor 1 Sekunde", "vor 5 Minuten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const QLocale locale(QString::fromLatin1(c.locale));
    // One second checks the singular, which a locale without plural rules of its own could get
    // wrong; five minutes below checks the plural.
    EXPECT_EQ(relativeTime(now.addSecs(-1), now, locale), c.oneSecond);
    EXPECT_EQ(relativeTime(now.addSecs(-5 * 60), now, locale), c.fiveMinutes);
  }
}

TEST(HostPanelModel, LastConnectedTexts) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  PairedViewer v;
  // A fresh PairedViewer has no connection time, and that must not be turned into a date.
  EXPECT_EQ(lastConnectedText(v, kNow, en), "Never connected");
  // The stored time is a ReferenceDate, so the moment goes in as Unix milliseconds, 300000 before
  // kNow, and the text has to come back to the same five minutes.
  v.lastConnectedAt = ReferenceDate::fromUnixMs(kNow.addSecs(-5 * 60).toMSecsSinceEpoch());
  EXPECT_EQ(lastConnectedText(v, kNow, en), "Last connected 5 minutes ago");
}

TEST(HostPanelModel, AfterRestartRows) {
  using A = ReadinessRow::Action;
  // A row that is in order carries no action; its "off" twin names the one that would turn it on.
  const ReadinessRow loginOn{"Open Quillomere at login", true, A::None};
  const ReadinessRow loginOff{"Open Quillomere at login", false, A::OpenAtLogin};
  const ReadinessRow powerOn{"Start up after a power failure", true, A::None};
  const ReadinessRow powerOff{"Start up after a power failure", false, A::PowerFailureRestart};
  const ReadinessRow autoOn{"Log in automatically", true, A::None};
  const ReadinessRow autoOff{"Log in automatically", false, A::UsersAndGroups};
  // Not in order, yet without an action, since a button couldn't change it while the disk is
  // encrypted.
  const ReadinessRow vault{"Log in automatically (not possible while disk encryption is on)", false, A::None};
  const ReadinessRow keysInFiles{"Keys available after an automatic login", true, A::None};
  const ReadinessRow keysInKeyring{"Keys available after an automatic login", false, A::KeysToFiles};
  const QString problem =
      "The setting signalingURL in /home/u/.config/org.quillomere.Quillomere.conf is not "
      "valid: \"ws://relay.home.example:8700/v1/ws\": ws (without TLS) is only allowed for "
      "a loopback host; use wss";
  // The reason arrives without a full stop, and the row adds one.
  const ReadinessRow badAddress{"Valid signaling address", false, A::None, problem + "."};
  struct Case {
    const char* what;
    RebootReadiness readiness;
    std::vector<ReadinessRow> rows;
    bool allGood;
    // Unknown by default, which leaves the row about the keys out altogether.
    KeyPlace keys = KeyPlace::Unknown;
  };
  // Unknown and off are different things: an empty power setting drops its row and doesn't count
  // against the result, while `false` shows the row and does. With the disk encrypted, the "not
  // possible" row appears even if automatic login is reported on. The row about the keys needs
  // automatic login to be on, so keys in the keyring without it add no row. The address row comes
  // last.
  const Case cases[] = {
      {"everything on", {true, true, true, false}, {loginOn, powerOn, autoOn}, true},
      {"login item off", {false, true, true, false}, {loginOff, powerOn, autoOn}, false},
      {"power setting unreadable", {true, std::nullopt, true, false}, {loginOn, autoOn}, true},
      {"power off", {true, false, true, false}, {loginOn, powerOff, autoOn}, false},
      {"encrypted disk", {true, true, false, true}, {loginOn, powerOn, vault}, false},
      {"encrypted, automatic login somehow on", {true, true, true, true}, {loginOn, powerOn, vault}, false},
      {"encryption unknown, no automatic login",
       {true, std::nullopt, false, std::nullopt},
       {loginOn, autoOff},
       false},
      {"as on Linux with everything set", {true, std::nullopt, true, std::nullopt}, {loginOn, autoOn}, true},
      // The keyring stays locked after an automatic login: nobody typed its
      // password.
      {"automatic login, keys in the keyring",
       {true, std::nullopt, true, std::nullopt},
       {loginOn, autoOn, keysInKeyring},
       false,
       KeyPlace::Keyring},
      {"automatic login, keys in files",
       {true, std::nullopt, true, std::nullopt},
       {loginOn, autoOn, keysInFiles},
       true,
       KeyPlace::Files},
      {"keys in the keyring, no automatic login",
       {true, std::nullopt, false, std::nullopt},
       {loginOn, autoOff},
       false,
       KeyPlace::Keyring},
      // A start at login would sign in nowhere: it counts, with its reason.
      {"everything set but a signaling address that cannot be used",
       {true, std::nullopt, true, std::nullopt, problem},
       {loginOn, autoOn, keysInFiles, badAddress},
       false,
       KeyPlace::Files},
      {"nothing set and a signaling address that cannot be used",
       {false, false, false, std::nullopt, problem},
       {loginOff, powerOff, autoOff, badAddress},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readinessRows(c.readiness, PaneGuide{.opens = true}, c.keys), c.rows);
    // The summary must agree with the rows: it is true exactly where each row listed in the case
    // is in order.
    EXPECT_EQ(readinessAllGood(c.readiness, c.keys), c.allGood);
  }
  // A desktop that offers nothing for automatic login (neither a window nor
  // a file to change): the row without "Turn on"; a file is something.
  const RebootReadiness noAutoLogin{true, std::nullopt, false, std::nullopt};
  const ReadinessRow autoOffAlone{"Log in automatically", false, A::None};
  EXPECT_EQ(readinessRows(noAutoLogin, PaneGuide{}), (std::vector<ReadinessRow>{loginOn, autoOffAlone}));
  // `opens` is false here, so the file alone is what brings the action back.
  EXPECT_EQ(readinessRows(noAutoLogin, PaneGuide{false, "/etc/lightdm/lightdm.conf", "[Seat:*]"}),
            (std::vector<ReadinessRow>{loginOn, autoOff}));
}

TEST(HostPanelModel, VersionLine) {
  EXPECT_EQ(versionLine("1.4.2"), "Quillomere 1.4.2");
  // An empty version is not treated specially: the space after the name stays.
  EXPECT_EQ(versionLine(""), "Quillomere ");
}

}  // namespace
}  // namespace qm::panel
