/*
 * Tests how the desktop code judges whether a Linux machine is ready for an unattended restart,
 * and how it changes or explains what is not. The probes for automatic login, root encryption,
 * session type and the login item run against fixture folders, made-up environments or trees built
 * in a temporary directory, so the state of the test machine does not decide the results.
 * DesktopReadiness is then pointed at such trees through its Options, and its combined snapshot is
 * compared with the expected one. Most tests are tables whose rows name themselves through
 * SCOPED_TRACE. The login item is also started once through the real gio launcher, which has to be
 * installed.
 */
#include "core/Log.h"
#include "core/Settings.h"
#include "core/SignalingAddress.h"
#include "host/ui/HostWindowFakes.h"
#include "platform/desktop/AutomaticLogin.h"
#include "platform/desktop/AutostartEntry.h"
#include "platform/desktop/DesktopEntryText.h"
#include "platform/desktop/DesktopReadiness.h"
#include "platform/desktop/RootEncryption.h"
#include "platform/desktop/SessionType.h"
#include "platform/desktop/SettingsPanes.h"

#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

// The macro has to expand to a string literal, since QStringLiteral takes nothing else.
const QString kFixtures = QStringLiteral(QM_APP_FIXTURES);

// Creates missing parent folders and replaces existing content. The result of mkpath is not
// checked here because a missing folder makes the open fail, which returns false.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A missing or unreadable file gives the same empty bytes as an empty one, so tests that care
// about absence also ask QFileInfo::exists.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// --- automatic login

struct LoginCase {
  // A folder below the "dm" fixtures that takes the place of "/", with its own etc and so on
  // beneath it.
  const char* root;
  bool expected;
};

// The answer has two states: a folder with nothing readable gives false, just like a configuration
// that is switched off. The encryption probe further down differs, as it reports "unknown"
// separately.
TEST(AutomaticLogin, ReadFromTheDisplayManagersConfiguration) {
  const LoginCase cases[] = {
      {"gdm-on", true},                 // "True", spaces around keys, comments
      {"gdm-commented", false},         // Debian's shipped file
      {"gdm-empty-user", false},        // switched on, but nobody named
      {"gdm-switched-off", false},      // a user, but the switch off
      {"gdm-other-group", false},       // the keys outside [daemon]
      {"gdm-custom-conf", true},        // gdm/custom.conf, no manager named
      {"lightdm-on", true},             //
      {"lightdm-commented", false},     //
      {"lightdm-empty-user", false},    //
      {"lightdm-other-group", false},   // [LightDM] is no seat
      {"lightdm-drop-in", true},        // lightdm.conf.d
      {"lightdm-overridden", false},    // lightdm.conf is read last and empties it
      {"lightdm-seat-defaults", true},  // the older group name
      {"sddm-on", true},                //
      {"sddm-drop-in", true},           // sddm.conf.d over the vendor's empty default
      {"sddm-empty-user", false},       //
      {"other-manager-active", false},  // GDM would log in, but LightDM runs
      {"systemd-link-decides", true},   // the service link beats default-display-manager
      {"unnamed-manager", true},        // no manager named: any that logs in
      {"no-such-folder", false},        // nothing readable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(automaticLoginConfigured(kFixtures + "/dm/" + c.root), c.expected);
  }
}

// --- disk encryption

// A sysfs tree of block devices: each has a "major:minor" number, an optional
// device-mapper uuid and the devices below it.
struct Block {
  // Serves both as the device's folder name and as the name by which an upper device lists it in
  // its slaves folder.
  const char* name;
  // Becomes the link name under dev/block, matching the third field of a mount table line.
  const char* number;
  const char* dmUuid;  // null: not a device-mapper device
  std::vector<const char*> below;
};

struct CryptCase {
  const char* what;
  const char* rootLine;  // the mount table's line for "/"
  std::vector<Block> blocks;
  // False means the layers were followed and no encrypted one was found; none means the root
  // device could not be determined.
  std::optional<bool> expected;
};

// Imitates the sysfs layout: the data sits once under devices/virtual/block, and two links lead to
// it, by name from class/block and by number from dev/block. A mount table supplies a number,
// while slaves supplies names, so a walk down the layers needs both. The function returns void
// because the ASSERT macros require it; a failed one leaves this helper, not the calling test.
void buildSysfs(const QDir& sys, const std::vector<Block>& blocks) {
  for (const auto& b : blocks) {
    const QString dir = sys.filePath(QStringLiteral("devices/virtual/block/") + b.name);
    // Made for the lowest devices too, so a plain partition such as sda3 has an empty slaves
    // folder rather than none.
    QDir().mkpath(dir + "/slaves");
    // The file exists just for device-mapper devices. Its trailing newline matches real sysfs
    // attributes, so the reader has to cope with it.
    if (b.dmUuid) {
      ASSERT_TRUE(writeFile(dir + "/dm/uuid", QByteArray(b.dmUuid) + "\n"));
    }
    // Empty files are enough, since the names carry the information.
    for (const char* below : b.below) ASSERT_TRUE(writeFile(dir + "/slaves/" + below, {}));
    // QFile::link does not create parent folders. Repeating mkpath for later blocks is harmless
    // because it succeeds on an existing folder.
    QDir().mkpath(sys.filePath("class/block"));
    QDir().mkpath(sys.filePath("dev/block"));
    ASSERT_TRUE(QFile::link(dir, sys.filePath(QStringLiteral("class/block/") + b.name)));
    ASSERT_TRUE(QFile::link(dir, sys.filePath(QStringLiteral("dev/block/") + b.number)));
  }
}

// Only an X11 session can be shared; in a Wayland one the program also sees
// DISPLAY (Xwayland), so that alone says nothing.
TEST(SessionType, WaylandByTheSessionTypeOrAWaylandDisplay) {
  struct Case {
    const char* name;
    QStringList variables;  // NAME=value
    SessionType expected;
  };
  // Either sign is enough for Wayland: the session type in any letter case, or a non-empty
  // WAYLAND_DISPLAY. So "tty" with "wayland-1" is Wayland, while "x11" with an empty
  // WAYLAND_DISPLAY stays X11.
  const Case cases[] = {
      {"X11 session", {"XDG_SESSION_TYPE=x11", "DISPLAY=:0"}, SessionType::X11},
      {"nothing said, an X display", {"DISPLAY=:0"}, SessionType::X11},
      {"GNOME on Wayland, Xwayland beside it",
       {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0"},
       SessionType::Wayland},
      {"the session type alone, upper case",
       {"XDG_SESSION_TYPE=Wayland", "DISPLAY=:0"},
       SessionType::Wayland},
      {"a compositor started from a console",
       {"XDG_SESSION_TYPE=tty", "WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1"},
       SessionType::Wayland},
      {"an empty Wayland display",
       {"XDG_SESSION_TYPE=x11", "WAYLAND_DISPLAY=", "DISPLAY=:0"},
       SessionType::X11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty rather than as a copy of the process environment, so the session running the
    // test has no influence.
    QProcessEnvironment env;
    // The second section call takes everything after the first "=", so "WAYLAND_DISPLAY=" becomes
    // a variable that is set but empty.
    for (const QString& v : c.variables) env.insert(v.section('=', 0, 0), v.section('=', 1));
    EXPECT_EQ(sessionType(env), c.expected);
  }
}

// In "LVM on LUKS" the mount table gives 253:1, which is dm-1 with an LVM uuid; its slaves folder
// leads to dm-0, whose uuid starts with "CRYPT-", so the answer is true. Without encryption dm-1
// leads to sda3, which has no uuid and nothing below it, so the answer is false.
TEST(RootEncryption, FollowsTheRootDeviceDownItsLayers) {
  // Put before the root line in each row. Its fourth field, the root within the mounted file
  // system, is also "/", but its fifth, the mount point, is "/proc"; mixing up the two would take
  // 0:21 for the root device.
  const char* proc = "22 28 0:21 / /proc rw,relatime - proc proc rw\n";
  const CryptCase cases[] = {
      {"LUKS straight under /",
       "28 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/root rw\n",
       {{"dm-0", "253:0", "CRYPT-LUKS2-0a1b2c3d-root", {"sda3"}}, {"sda3", "8:3", nullptr, {}}},
       true},
      {"LVM on LUKS",
       "28 1 253:1 / / rw - ext4 /dev/mapper/vg-root rw\n",
       {{"dm-1", "253:1", "LVM-abcdef", {"dm-0"}},
        {"dm-0", "253:0", "CRYPT-LUKS2-0a1b2c3d-sda3_crypt", {"sda3"}},
        {"sda3", "8:3", nullptr, {}}},
       true},
      {"LVM without encryption",
       "28 1 253:1 / / rw - ext4 /dev/mapper/vg-root rw\n",
       {{"dm-1", "253:1", "LVM-abcdef", {"sda3"}}, {"sda3", "8:3", nullptr, {}}},
       false},
      {"plain partition", "28 1 8:2 / / rw - ext4 /dev/sda2 rw\n", {{"sda2", "8:2", nullptr, {}}}, false},
      {"the last mount on / counts",
       "28 1 8:2 / / rw - ext4 /dev/sda2 rw\n40 28 253:0 / / rw - ext4 /dev/mapper/root rw\n",
       {{"sda2", "8:2", nullptr, {}}, {"dm-0", "253:0", "CRYPT-PLAIN-root", {"sda2"}}},
       true},
      {"no device for the root", "28 1 0:30 / / rw - overlay overlay rw,lowerdir=/a\n", {}, std::nullopt},
      {"no line for /", "", {}, std::nullopt},
      {"a device the tree does not know", "28 1 8:9 / / rw - ext4 /dev/sdz9 rw\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir tmp;
    const QDir sys(tmp.filePath("sys"));
    // Needed for the rows without blocks, so that "unknown" comes from a device missing in an
    // existing tree.
    QDir().mkpath(sys.path());
    buildSysfs(sys, c.blocks);
    const QString mountInfo = tmp.filePath("mountinfo");
    ASSERT_TRUE(writeFile(mountInfo, QByteArray(proc) + c.rootLine));
    EXPECT_EQ(rootOnDmCrypt(mountInfo, sys.path()), c.expected);
  }
  // An unreadable mount table is "unknown" too, not "unencrypted".
  EXPECT_EQ(rootOnDmCrypt("/nonexistent/mountinfo", "/sys"), std::nullopt);
}

TEST(RootEncryption, AnAnonymousDeviceNumberIsFollowedThroughTheMountSource) {
  // btrfs and the like report major 0; the source names the device, through a
  // link as /dev/mapper does, and its path may hold an escaped space.
  QTemporaryDir tmp;
  const QDir sys(tmp.filePath("sys"));
  // The tree has no entry for 0:27, the number in the mount line below, so the answer can be found
  // just through the mount source.
  buildSysfs(sys, {{"dm-0", "253:0", "CRYPT-LUKS2-0a1b2c3d-luks", {"nvme0n1p2"}},
                   {"nvme0n1p2", "259:2", nullptr, {}}});
  QDir().mkpath(tmp.filePath("dev/mapper x"));
  // An ordinary empty file is enough: the link resolves to a path ending in dm-0, and that name is
  // what the tree knows.
  ASSERT_TRUE(writeFile(tmp.filePath("dev/dm-0"), {}));
  ASSERT_TRUE(QFile::link(tmp.filePath("dev/dm-0"), tmp.filePath("dev/mapper x/luks")));
  // Spaces separate the fields of the mount table, so one inside a path is written as \040. It has
  // to be turned back into a space before the link "mapper x/luks" can be followed.
  const QString source = tmp.filePath("dev/mapper\\040x/luks");
  const QString mountInfo = tmp.filePath("mountinfo");
  // The mounted subvolume "/@" stands in the fourth field and the mount point "/" in the fifth, so
  // a reader looking for "/" in the wrong one finds no root.
  ASSERT_TRUE(writeFile(mountInfo, "30 1 0:27 /@ / rw - btrfs " + source.toUtf8() + " rw,subvol=/@\n"));
  EXPECT_EQ(rootOnDmCrypt(mountInfo, sys.path()), true);
}

// dm-0 and dm-1 each name the other as the layer below, so a walk without a stop would not return.
// Neither uuid marks encryption, and the answer is false rather than unknown because the root
// device itself was found.
TEST(RootEncryption, ALoopInABrokenTreeEnds) {
  QTemporaryDir tmp;
  const QDir sys(tmp.filePath("sys"));
  buildSysfs(sys, {{"dm-0", "253:0", "LVM-a", {"dm-1"}}, {"dm-1", "253:1", "LVM-b", {"dm-0"}}});
  const QString mountInfo = tmp.filePath("mountinfo");
  ASSERT_TRUE(writeFile(mountInfo, "28 1 253:0 / / rw - ext4 /dev/mapper/a rw\n"));
  EXPECT_EQ(rootOnDmCrypt(mountInfo, sys.path()), false);
}

// --- the login item

TEST(AutostartEntry, ExecArgumentsAreQuotedAndEscapedByTheDesktopEntryRules) {
  struct Case {
    QStringList argv;
    // None means the command cannot be written as an Exec value at all.
    std::optional<QString> exec;
  };
  // Escaping happens in two steps. For an argument containing d\e, quoting gives d\\e, and the
  // value's own escaping doubles that to d\\\\e; a double quote becomes \" and then \\". A tab has
  // an escape in the format and is kept, while the control characters 0x07 and 0x7f have none, so
  // the command is refused.
  const Case cases[] = {
      {{"/usr/bin/quillomere", "--login"}, "/usr/bin/quillomere --login"},
      {{"/opt/My Apps/quillomere", "--login"}, R"("/opt/My Apps/quillomere" --login)"},
      // Inside quotes: \" \` \$ \\, then every backslash doubled for the value.
      {{R"(/x/a"b`c$d\e)"}, R"("/x/a\\"b\\`c\\$d\\\\e")"},
      {{"/x/it's"}, R"("/x/it's")"},
      // "%" would start a field code; such a program runs through env.
      {{"/x/100%/q", "--login"}, "/usr/bin/env /x/100%%/q --login"},
      {{"/x/a b%f/q"}, R"(/usr/bin/env "/x/a b%%f/q")"},
      {{"/x/tab\there"}, R"("/x/tab\there")"},
      {{"/x/bell\x07"}, std::nullopt},
      {{"/x/del\x7f"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.join(' ').toStdString());
    EXPECT_EQ(execValue(c.argv), c.exec);
  }
}

// Whether an entry is enabled depends on the file and on the program path held by the object
// asking. The same file can therefore be enabled for one AutostartEntry and not for another, which
// the checks after the move rely on.
TEST(AutostartEntry, StatesOfAnEntryOnDiskAndWhetherItFollowsTheProgramToANewPlace) {
  struct Case {
    const char* fixture;  // null: no entry at all
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, false},
      {"written.desktop", true},
      {"hidden.desktop", false},
      {"shown-again.desktop", true},
      {"gnome-off.desktop", false},
      {"no-entry-group.desktop", false},
      {"other-program.desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "none");
    QTemporaryDir config;
    AutostartEntry entry(config.path(), "org.example.Test", "/opt/quillomere/quillomere");
    EXPECT_EQ(entry.path(), config.filePath("autostart/org.example.Test.desktop"));
    // The fixture is copied into the temporary folder because moveTo rewrites an enabled entry.
    if (c.fixture) {
      ASSERT_TRUE(writeFile(entry.path(), readFile(kFixtures + "/autostart/" + c.fixture)));
    }
    EXPECT_EQ(entry.enabled(), c.enabled);

    // The program moves: an enabled entry now starts the moved copy; any
    // other is left exactly as it was.
    const QByteArray before = readFile(entry.path());
    const QString moved = "/home/u/Applications/Quillomere/quillomere";
    // No error is also the expected result when there is no entry, or one that is not enabled, to
    // move.
    EXPECT_EQ(entry.moveTo(moved), std::nullopt);
    EXPECT_EQ(AutostartEntry(config.path(), "org.example.Test", moved).enabled(), c.enabled);
    // moveTo changes the file, not the path this object compares with. After a successful move the
    // file names the new copy, so the old object no longer sees its own program there.
    EXPECT_FALSE(entry.enabled());
    if (!c.enabled) {
      EXPECT_EQ(readFile(entry.path()), before);
      // Comparing bytes alone would not notice an empty file created where there was none, as
      // readFile returns empty bytes for both.
      EXPECT_EQ(QFileInfo::exists(entry.path()), c.fixture != nullptr);
    }
  }
}

// A program at `dir` that writes the arguments it was started with, one a
// line, its own path first, to `out`.
QString makeRecorder(const QString& dir, const QString& out) {
  QDir().mkpath(dir);
  const QString program = QDir(dir).filePath("quillomere");
  // Written whole, then renamed: a reader never sees only the first lines.
  QString script = "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out +
                   ".part' && mv '" + out + ".part' '" + out + "'\n";
  writeFile(program, script.toUtf8());
  // A newly written file has no execute permission, and without it the launcher could not start
  // the script.
  QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
  return program;
}

// Checks the quoting as a round trip: the path goes into the entry, GLib parses it, and the
// started script reports the arguments that really arrived.
TEST(AutostartEntry, ARealLauncherStartsTheProgramAtAPathFullOfSpecialCharactersWithTheLoginArgument) {
  const QString gio = QStandardPaths::findExecutable("gio");
  ASSERT_FALSE(gio.isEmpty()) << "gio (libglib2.0-bin) is needed";
  // The first folder mixes quotes, a dollar sign, backticks and a backslash; the second adds
  // percent signs, which send the command through /usr/bin/env. These are raw strings, so \n is a
  // backslash followed by a letter, not a line break.
  for (const QString& folder : {QStringLiteral(R"(My "Apps" $HOME it's `x` \back)"),
                                QStringLiteral(R"(100% "sure" $PATH %f %% and \n)")}) {
    SCOPED_TRACE(folder.toStdString());
    QTemporaryDir tmp;
    // Kept outside the special folder, whose apostrophe in "it's" would end the quoting inside the
    // script.
    const QString out = tmp.filePath("argv.txt");
    const QString program = makeRecorder(tmp.filePath(folder), out);
    // The config folder does not exist yet, so enable() has to create it together with autostart.
    AutostartEntry entry(tmp.filePath("config"), "org.example.Test", program);

    EXPECT_FALSE(entry.enabled());
    ASSERT_EQ(entry.enable(), std::nullopt);
    EXPECT_TRUE(entry.enabled());

    // GLib's launcher reads the entry as a desktop session's autostart does.
    QProcess launch;
    launch.start(gio, {"launch", entry.path()});
    ASSERT_TRUE(launch.waitForFinished(30000));
    EXPECT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
    // The launcher may exit before the program has written its arguments, so the test waits for
    // the file instead of relying on the exit code.
    ASSERT_TRUE(test::waitUntil([&] { return readFile(out).endsWith("\n"); }, 30000));
    // Skipping empty parts drops the piece after the last newline, which would otherwise count as
    // an extra argument.
    const QStringList argv = QString::fromUtf8(readFile(out)).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(argv, (QStringList{program, "--login"}));

    // Writing again replaces the entry; removing it turns the item off.
    ASSERT_EQ(entry.enable(), std::nullopt);
    EXPECT_TRUE(entry.enabled());
    ASSERT_EQ(entry.disable(), std::nullopt);
    EXPECT_FALSE(entry.enabled());
    EXPECT_FALSE(QFileInfo::exists(entry.path()));
    EXPECT_EQ(entry.disable(), std::nullopt) << "removing an absent entry is no failure";
  }
}

// With a regular file in the way, the folder for the entry cannot be made. The failure has to show
// in the log and in openAtLogin() staying false.
TEST(DesktopReadiness, AFailedRegistrationWritesOneLogLineAndChangesNothing) {
  QTemporaryDir tmp;
  // A file where the autostart folder should be.
  ASSERT_TRUE(writeFile(tmp.filePath("config/autostart"), "not a folder"));
  DesktopReadiness::Options options;
  options.configHome = tmp.filePath("config");
  options.applicationId = "org.example.Test";
  options.program = "/opt/quillomere/quillomere";
  DesktopReadiness readiness(options);
  // Has to exist before the call below in order to collect its log line.
  log::TestSink sink;
  readiness.setOpenAtLogin(true);
  const auto lines = sink.lines(log::Category::Host);
  // Stops the test here if nothing was logged, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].startsWith("login item: ")) << lines[0].toStdString();
  EXPECT_FALSE(readiness.openAtLogin());
  EXPECT_EQ(readFile(tmp.filePath("config/autostart")), "not a folder");
}

TEST(DesktopReadiness, ASnapshotGathersEveryProbe) {
  QTemporaryDir tmp;
  QDir sys(tmp.filePath("sys"));
  // One encrypted device with nothing below it is enough, as its own uuid already answers the
  // question.
  buildSysfs(sys, {{"dm-0", "253:0", "CRYPT-LUKS2-1-root", {}}});
  ASSERT_TRUE(writeFile(tmp.filePath("mountinfo"), "28 1 253:0 / / rw - ext4 /dev/mapper/root rw\n"));

  DesktopReadiness::Options options;
  options.configHome = tmp.filePath("config");
  options.applicationId = "org.example.Test";
  options.program = "/opt/quillomere/quillomere";
  options.root = kFixtures + "/dm/lightdm-on";
  options.mountInfo = tmp.filePath("mountinfo");
  options.sysRoot = sys.path();
  options.settingsFile = tmp.filePath("config/org.example.Test.conf");
  DesktopReadiness readiness(options);

  // In order: no login item yet, power failure restart not known, automatic login on (from the
  // lightdm-on fixture), root encrypted. The signaling problem stays empty because no settings
  // file has been written.
  RebootReadiness expected{false, std::nullopt, true, true};
  EXPECT_EQ(readiness.check(), expected);
  readiness.setOpenAtLogin(true);
  EXPECT_TRUE(readiness.openAtLogin());
  expected.openAtLogin = true;
  // The same object is asked again, so check() has to read the current state rather than repeat
  // its first answer.
  EXPECT_EQ(readiness.check(), expected);
  readiness.setOpenAtLogin(false);
  EXPECT_FALSE(readiness.check().openAtLogin);

  // Nothing to turn on, and nothing changes.
  readiness.enablePowerFailureRestart();
  EXPECT_EQ(readiness.check().restartAfterPowerFailure, std::nullopt);
}

// A start at login signs in at the address the settings file keeps, as it is
// when the snapshot is taken: one that cannot be used counts, with the
// program's own reason; one given for this run alone does not.
TEST(DesktopReadiness, ASnapshotCountsTheSignalingAddressAStartAtLoginUses) {
  QTemporaryDir tmp;
  DesktopReadiness::Options options;
  options.configHome = tmp.filePath("config");
  options.applicationId = "org.example.Test";
  options.program = "/opt/quillomere/quillomere";
  options.mountInfo = tmp.filePath("mountinfo");
  options.sysRoot = tmp.filePath("sys");
  options.settingsFile = tmp.filePath("config/org.example.Test.conf");
  // One object serves all rows while the settings file changes underneath it, so an address
  // remembered from an earlier row would fail the "corrected since" case.
  DesktopReadiness readiness(options);
  const QString bad = "ws://relay.home.example:8700/v1/ws";
  const QString problem = "The setting signalingURL in " + options.settingsFile + " is not valid: \"" + bad +
                          "\": ws (without TLS) is only allowed for a loopback host; use wss";
  struct Case {
    const char* what;
    // None leaves the file out entirely, unlike "[General]\n", which is a file without the key.
    // Neither is a problem.
    std::optional<QByteArray> file;
    QByteArray variable;  // QUILLOMERE_SIGNALING_URL while the snapshot is taken
    QString problem;
  };
  const Case cases[] = {
      {"no settings file: the built-in service", std::nullopt, {}, {}},
      {"an address that can be used", "[General]\nsignalingURL=wss://relay.example.org/v1/ws\n", {}, {}},
      {"one that cannot", "[General]\nsignalingURL=" + bad.toUtf8() + "\n", {}, problem},
      {"one that cannot, with a good one for this run", "[General]\nsignalingURL=" + bad.toUtf8() + "\n",
       "wss://relay.example.org/v1/ws", problem},
      {"a good one, with a bad one for this run",
       "[General]\nsignalingURL=wss://relay.example.org/v1/ws\n",
       bad.toUtf8(),
       {}},
      {"corrected since", "[General]\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file left from the previous row would spoil a row that expects none.
    QFile::remove(options.settingsFile);
    if (c.file) ASSERT_TRUE(writeFile(options.settingsFile, *c.file));
    qputenv(SignalingAddress::kEnvironment, c.variable);
    const RebootReadiness r = readiness.check();
    // Cleared right after the snapshot, so the variable affects neither the comparison below nor
    // later tests.
    qunsetenv(SignalingAddress::kEnvironment);
    EXPECT_EQ(r.signalingProblem, c.problem);
    // Ties the snapshot to the program's own address check: both have to give the same text for
    // the same file, so the wording cannot drift apart.
    EXPECT_EQ(r.signalingProblem, SignalingAddress::resolve(Settings(options.settingsFile), {}).problem);
  }
}

TEST(RebootReadiness, EqualOnlyWhenEveryFieldIsAndAllGoodIgnoresWhatWasNotRead) {
  const RebootReadiness base{true, std::nullopt, true, false};
  EXPECT_EQ(base, (RebootReadiness{true, std::nullopt, true, false}));
  EXPECT_NE(base, (RebootReadiness{true, false, true, false}));
  // A value that was not read differs from one read as false, although allGood() accepts both in
  // this field.
  EXPECT_NE(base, (RebootReadiness{true, std::nullopt, true, std::nullopt}));
  EXPECT_NE(base, (RebootReadiness{false, std::nullopt, true, false}));
  EXPECT_NE(base, (RebootReadiness{true, std::nullopt, true, false, "not valid"}));

  struct Case {
    RebootReadiness r;
    bool good;
  };
  // The first three fields are good when true, the encryption field when false, because an
  // encrypted root spoils readiness. A value that was not read does no harm, but a non-empty
  // signaling problem does.
  const Case cases[] = {
      {{true, true, true, false}, true},
      {{true, std::nullopt, true, std::nullopt}, true},
      {{false, true, true, false}, false},
      {{true, false, true, false}, false},
      {{true, true, false, false}, false},
      {{true, true, true, true}, false},
      {{true, true, true, false, "The setting signalingURL in s.conf is not valid: …"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.allGood(), c.good);
}

// --- settings windows

TEST(SettingsPanes, TheDesktopsOwnSettingsProgramWithFixedArguments) {
  using P = SettingsPane;
  struct Case {
    P pane;
    const char* desktop;
    std::optional<QStringList> command;
  };
  const QStringList gnome{"/usr/bin/gnome-control-center", "users"};
  const QStringList kde{"/usr/bin/systemsettings", "kcm_users"};
  // The desktop is a colon-separated list compared without regard to case: "Foo:KDE" skips the
  // unknown name and finds KDE. The text just selects among fixed commands and does not become
  // part of one. The two permission panes have no command even on known desktops.
  const Case cases[] = {
      {P::UsersAndGroups, "GNOME", gnome},
      {P::UsersAndGroups, "ubuntu:GNOME", gnome},
      {P::UsersAndGroups, "KDE", kde},
      {P::UsersAndGroups, "kde", kde},
      {P::UsersAndGroups, "X-Cinnamon", QStringList{"/usr/bin/cinnamon-settings", "users"}},
      {P::UsersAndGroups, "XFCE", std::nullopt},
      {P::UsersAndGroups, "Foo:KDE", kde},
      {P::UsersAndGroups, "", std::nullopt},
      {P::ScreenRecording, "GNOME", std::nullopt},
      {P::Accessibility, "KDE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    EXPECT_EQ(settingsCommand(c.pane, c.desktop), c.command);
  }
}

// Where the desktop has no settings window for a pane (or its settings
// program is not installed), the guide names the file to change and the
// lines it needs: the display manager's for automatic login, the X server's
// for the two permissions. Where nothing applies, nothing is offered.
TEST(SettingsPanes, AWindowToOpenOrTheFileToChange) {
  using P = SettingsPane;
  QTemporaryDir tmp;
  // GDM on a system that keeps it in gdm/, not gdm3/.
  ASSERT_TRUE(writeFile(tmp.filePath("gdm/etc/X11/default-display-manager"), "/usr/sbin/gdm\n"));
  // Makes gdm/custom.conf the file that exists, so the guide has to name it instead of
  // gdm3/daemon.conf.
  ASSERT_TRUE(writeFile(tmp.filePath("gdm/etc/gdm/custom.conf"), "[daemon]\n"));
  const QString gdm = tmp.filePath("gdm");
  const PaneGuide opens{.opens = true};
  // The guide shows the path as the user would find it, starting at /etc, although the probe reads
  // below options.root.
  const PaneGuide lightdm{false, "/etc/lightdm/lightdm.conf", "[Seat:*]\nautologin-user=alice"};
  const PaneGuide gdm3{false, "/etc/gdm3/daemon.conf",
                       "[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=alice"};
  const PaneGuide gdmOther{false, "/etc/gdm/custom.conf",
                           "[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=alice"};
  const PaneGuide sddm{false, "/etc/sddm.conf.d/autologin.conf", "[Autologin]\nUser=alice"};
  const PaneGuide xorg{false, "/etc/X11/xorg.conf",
                       "Section \"Extensions\"\n    Option \"MIT-SHM\" \"Enable\"\n"
                       "    Option \"XTEST\" \"Enable\"\nEndSection"};
  struct Case {
    P pane;
    const char* desktop;
    bool installed;  // the desktop's settings program
    QString root;
    PaneGuide guide;
  };
  // The first two rows differ in one thing, whether the KDE program is installed: with it a window
  // opens, without it the LightDM file is named. XFCE gets the file even when `installed` is true,
  // because it has no command to install.
  const Case cases[] = {
      {P::UsersAndGroups, "KDE", true, kFixtures + "/dm/lightdm-on", opens},
      {P::UsersAndGroups, "KDE", false, kFixtures + "/dm/lightdm-on", lightdm},
      {P::UsersAndGroups, "GNOME", false, kFixtures + "/dm/gdm-on", gdm3},
      {P::UsersAndGroups, "XFCE", true, kFixtures + "/dm/lightdm-commented", lightdm},
      {P::UsersAndGroups, "MATE", true, kFixtures + "/dm/gdm-commented", gdm3},
      {P::UsersAndGroups, "LXQt", true, kFixtures + "/dm/sddm-on", sddm},
      {P::UsersAndGroups, "", true, kFixtures + "/dm/systemd-link-decides", sddm},
      {P::UsersAndGroups, "XFCE", true, gdm, gdmOther},
      // No display manager named: nothing to tell.
      {P::UsersAndGroups, "XFCE", true, kFixtures + "/dm/unnamed-manager", {}},
      // Both extensions in one section, whichever is missing.
      {P::ScreenRecording, "GNOME", true, kFixtures + "/dm/gdm-on", xorg},
      {P::Accessibility, "XFCE", true, kFixtures + "/dm/gdm-on", xorg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(c.desktop, c.root).arg(c.installed).toStdString());
    std::vector<QStringList> started;
    DesktopReadiness::Options options;
    options.configHome = tmp.filePath("config");
    options.applicationId = "org.example.Test";
    options.program = "/opt/quillomere/quillomere";
    options.root = c.root;
    options.currentDesktop = c.desktop;
    options.userName = "alice";
    options.installed = [&](const QString&) { return c.installed; };
    // Takes the place of really starting a program and reports success just when the row says it
    // is installed.
    options.launch = [&](const QString& program, const QStringList& args) {
      started.push_back(QStringList{program} + args);
      return c.installed;
    };
    DesktopReadiness readiness(options);
    const PaneGuide guide = readiness.paneGuide(c.pane);
    EXPECT_EQ(guide, c.guide);
    // Something is offered if there is a window or a file; the empty guide for the unnamed manager
    // has neither.
    EXPECT_EQ(guide.offered(), c.guide.opens || !c.guide.file.isEmpty());
    // Opening says whether a window was started.
    EXPECT_EQ(readiness.openPane(c.pane), c.guide.opens);
  }
  // An empty first argument gives an empty guide, even though this root names a display manager.
  EXPECT_EQ(automaticLoginGuide("", kFixtures + "/dm/lightdm-on"), PaneGuide{});
}

// Two desktops with three panes make six calls, and one of them may start something: users and
// groups on KDE. XFCE has no command, and the permission panes have none on either desktop.
TEST(SettingsPanes, OpeningStartsTheCommandOfTheCurrentDesktop) {
  QTemporaryDir tmp;
  std::vector<QStringList> started;
  DesktopReadiness::Options options;
  options.configHome = tmp.path();
  options.applicationId = "org.example.Test";
  options.program = "/opt/quillomere/quillomere";
  // Records the program and its arguments as one list instead of opening a window on the test
  // machine.
  options.launch = [&](const QString& program, const QStringList& args) {
    started.push_back(QStringList{program} + args);
    return true;
  };
  for (const char* desktop : {"XFCE", "KDE"}) {
    options.currentDesktop = desktop;
    DesktopReadiness readiness(options);
    for (auto pane :
         {SettingsPane::UsersAndGroups, SettingsPane::ScreenRecording, SettingsPane::Accessibility})
      readiness.openPane(pane);
  }
  // Checked with ASSERT because started[0] is read next and must exist.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (QStringList{"/usr/bin/systemsettings", "kcm_users"}));
}

}  // namespace
}  // namespace qm::desktop
