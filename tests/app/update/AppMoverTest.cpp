/*
 * Checks the offer to move a running application folder into the Applications folder, first
 * against an in-memory file system and then on disk. Rig ties an AppMover to fakes that record
 * steps, offers, relaunches and quits: a case sets the answers and the failing step, calls the
 * mover and then reads the records. The alerts are driven as real widgets, without a mover. The
 * two tests at the end use DiskFolderOps, one with a full move under the home folder and one with
 * a read-only mount made in a child process.
 */
#include "app/update/AppMover.h"

#include "FakeFolderOps.h"
#include "UpdateTestSupport.h"
#include "app/update/DesktopEntry.h"
#include "app/update/MoveAlerts.h"
#include "core/AppConfig.h"
#include "core/Log.h"
#include "kit/Alert.h"
#include "platform/desktop/AutostartEntry.h"
#include "support/AppScreens.h"
#include "support/QtPrinters.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

using test::FakeFolderOps;
using test::writeFile;

// Counts offers apart from the answer, so a test can tell a refused offer from one that was never
// made.
struct FakePrompt : MovePrompt {
  bool accept = true;
  int offers = 0, failures = 0;
  bool offerMove() override {
    ++offers;
    return accept;
  }
  void showMoveFailure() override { ++failures; }
};

// The mover is given only kApps. kDest is that folder plus the last part of kMounted.path, so
// these constants must change together.
const AppFolder kMounted{"/media/disc/Quillomere", "/media/disc/Quillomere/quillomere", "0.2.0"};
const QString kApps = "/home/u/Applications";
const QString kDest = "/home/u/Applications/Quillomere";

// The callbacks point back into the Rig, so it has to outlive the movers made from it. Movers from
// one Rig share its records, and the counts add up over their calls.
struct Rig {
  FakeFolderOps ops;
  FakePrompt prompt;
  QStringList relaunched;
  bool relaunchWorks = true;
  int quits = 0;
  log::TestSink logs;

  // The running copy carries the tag "new" and an older one "old", so the content at a path tells
  // which copy stands there.
  Rig() { ops.items.insert(kMounted.path, "new"); }
  AppMover mover(std::optional<AppFolder> folder = kMounted) {
    return AppMover(folder, {ops, prompt,
                             [this](const QString& p) {
                               // The path is noted before the answer is given, so a relaunch that
                               // fails is in the list too.
                               relaunched << p;
                               return relaunchWorks;
                             },
                             [this] { ++quits; }, kApps});
  }
};

TEST(AppMover, OffersTheMoveOnlyForAFolderOnAReadOnlyVolumeThatIsNotInPlace) {
  struct Case {
    const char* what;
    std::optional<AppFolder> folder;
    // nullopt stands for a volume whose flags could not be read, which must count as no reason to
    // move.
    std::optional<bool> readOnly;
    bool expected;
  };
  // Tested with a read-only volume, so that only its place inside kApps can rule the move out.
  const AppFolder inPlace{kDest, kDest + "/quillomere", "0.2.0"};
  const Case cases[] = {
      {"read-only volume", kMounted, true, true},
      {"writable folder elsewhere", kMounted, false, false},
      {"volume flags unreadable", kMounted, std::nullopt, false},
      {"not an application folder", std::nullopt, true, false},
      {"already in the applications folder", inPlace, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.ops.readOnly = c.readOnly;
    EXPECT_EQ(rig.mover(c.folder).needsMove(), c.expected);
    // Without the need, the user is never asked and nothing moves.
    EXPECT_EQ(rig.mover(c.folder).offerMove() || rig.prompt.offers > 0, c.expected);
  }
}

TEST(AppMover, MovingCopiesBesideThePlaceTrashesTheOlderCopyThenRelaunchesTheMovedCopy) {
  Rig rig;
  rig.ops.items.insert(kDest, "old");
  EXPECT_TRUE(rig.mover().offerMove());

  EXPECT_EQ(rig.ops.items.value(kDest), "new");
  // The fake files trashed items under a path of its own making, so the check goes by content.
  EXPECT_EQ(rig.ops.trash.values(), QStringList{"old"});
  EXPECT_EQ(rig.ops.items.value(kMounted.path), "new") << "the original stays where it was";
  EXPECT_TRUE(rig.ops.itemsStartingWith(kApps + "/.").isEmpty()) << "no staging copy is left";
  // The complete copy exists before the older one goes.
  QStringList order;
  // A step is recorded as its name, a space and a path; the part before the first space is the
  // name, so "rename /home/u/Applications/Quillomere" becomes "rename".
  for (const QString& s : rig.ops.steps) order << s.section(' ', 0, 0);
  EXPECT_LT(order.indexOf("copyTree"), order.indexOf("moveToTrash"));
  EXPECT_LT(order.indexOf("moveToTrash"), order.indexOf("rename"));
  ASSERT_EQ(rig.ops.desktopEntries.size(), 1);
  EXPECT_EQ(rig.ops.desktopEntries[0].executable, kDest + "/quillomere");
  // The program path is the one inside the destination. Starting kMounted.executable again would
  // bring back the copy on the read-only volume.
  EXPECT_EQ(rig.relaunched, QStringList{kDest + "/quillomere"});
  // The login item follows the copy that takes over.
  EXPECT_TRUE(rig.ops.steps.contains("moveLoginItem " + kMounted.executable + " -> " + kDest + "/quillomere"))
      << rig.ops.steps.join('\n').toStdString();
  EXPECT_EQ(rig.quits, 1);
  EXPECT_EQ(rig.prompt.failures, 0);
}

TEST(AppMover, NotNowLeavesEverythingAndAsksAgainNextTime) {
  Rig rig;
  rig.prompt.accept = false;
  EXPECT_FALSE(rig.mover().offerMove());
  // The fake records nothing for readOnlyVolume() and exists(), so the list stays empty although
  // the mover has looked at the volume.
  EXPECT_TRUE(rig.ops.steps.isEmpty());
  EXPECT_TRUE(rig.relaunched.isEmpty());
  EXPECT_EQ(rig.quits, 0);
  // A new mover on the same Rig still finds the need: the refusal left nothing behind that would
  // silence the next offer.
  EXPECT_TRUE(rig.mover().needsMove());
}

// Runs the move once for each failing step, with or without an older copy in place. Whatever
// fails, the user sees one failure alert, the application keeps running and no staging copy stays.
// As a failed relaunch also leaves no moveLoginItem step, the login item may be moved only after
// the relaunch has worked.
TEST(AppMover, EachFailingStepIsReportedAndKeepsTheInstalledCopy) {
  struct Case {
    const char* failing;
    bool olderCopy;
    QString expectedAtDest;  // "" = nothing there
  };
  const Case cases[] = {
      {"makeDirectory", false, ""},
      {"copyTree", true, "old"},
      {"copyTree", false, ""},
      {"moveToTrash", true, "old"},
      {"rename", true, "old"},
      {"rename", false, ""},
      // The copy is complete and in place; only its start failed.
      {"relaunch", true, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + (c.olderCopy ? " with an older copy" : ""));
    Rig rig;
    if (c.olderCopy) rig.ops.items.insert(kDest, "old");
    rig.ops.failing = c.failing;
    // The relaunch is a callback and not a folder step, so `failing` has no effect on it and it
    // needs its own switch.
    rig.relaunchWorks = QString(c.failing) != "relaunch";

    EXPECT_FALSE(rig.mover().offerMove());
    EXPECT_EQ(rig.prompt.failures, 1);
    EXPECT_EQ(rig.quits, 0);
    // For a path with no item value() gives a null string, which compares equal to "".
    EXPECT_EQ(rig.ops.items.value(kDest), c.expectedAtDest);
    // When copyTree fails the fake leaves a "partial" item at the target, so this holds only if
    // the mover clears it away.
    EXPECT_TRUE(rig.ops.itemsStartingWith(kApps + "/.").isEmpty()) << "no staging copy is left";
    // In the "rename" case the older copy is already in the trash when the step fails. "old" at
    // kDest and an empty trash together show that it was brought back. After a failed relaunch the
    // new copy stays in place, so the trash is not checked.
    if (c.expectedAtDest == "old") {
      EXPECT_TRUE(rig.ops.trash.isEmpty());
    }
    // This copy goes on running: its login item stays with it.
    EXPECT_TRUE(rig.ops.steps.filter("moveLoginItem").isEmpty());
    // The failure has to be the last line of the Host category, whatever was logged there before
    // it.
    const auto lines = rig.logs.lines(log::Category::Host);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().startsWith("move to Applications failed: ")) << lines.back().toStdString();
  }
}

// By these steps the moved copy is complete, so their failure must neither raise the failure alert
// nor hold back the relaunch and the quit.
TEST(AppMover, AMenuEntryOrLoginItemThatCannotBeWrittenDoesNotStopTheMove) {
  for (const char* failing : {"installDesktopEntry", "moveLoginItem"}) {
    SCOPED_TRACE(failing);
    Rig rig;
    rig.ops.failing = failing;
    EXPECT_TRUE(rig.mover().offerMove());
    EXPECT_EQ(rig.relaunched.size(), 1);
    EXPECT_EQ(rig.quits, 1);
    EXPECT_EQ(rig.prompt.failures, 0);
  }
}

// --- the alerts

TEST(AppMover, TheAlertsReadAsWrittenAndAnswerByButton) {
  QApplication::setWindowIcon(QIcon(":/app/org.quillomere.Quillomere.svg"));
  struct Case {
    const char* how;
    std::function<void(kit::Alert&)> act;
    // The id that button() takes, not the label on the button.
    QString answer;
  };
  const Case cases[] = {
      {"return", [](kit::Alert& a) { QTest::keyClick(&a, Qt::Key_Return); }, "move"},
      {"escape", [](kit::Alert& a) { QTest::keyClick(&a, Qt::Key_Escape); }, "later"},
      {"not now", [](kit::Alert& a) { QTest::mouseClick(a.button("later"), Qt::LeftButton); }, "later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The caller owns the alert. Each case makes a new one, so an answer from the case before
    // cannot pass for its own.
    std::unique_ptr<kit::Alert> offer(makeMoveOffer());
    // open() returns while the alert is up, which lets the test read its labels and send keys from
    // the same thread.
    offer->open();
    EXPECT_EQ(offer->messageLabel()->text(), "Move Quillomere to Applications?");
    EXPECT_EQ(offer->informativeLabel()->text(),
              "Quillomere is running from a read-only folder. In the Applications folder of your home folder "
              "it can open at login and keep itself up to date.");
    EXPECT_EQ(offer->button("move")->text(), "Move to Applications");
    EXPECT_EQ(offer->button("later")->text(), "Not Now");
    // The default button stands rightmost.
    EXPECT_GT(offer->button("move")->x(), offer->button("later")->x());
    // The picture has to come before the act, which answers the alert.
    qm::test::shoot(offer.get(), "move-offer");
    c.act(*offer);
    EXPECT_EQ(offer->answer(), c.answer);
  }

  std::unique_ptr<kit::Alert> failure(makeMoveFailure());
  failure->open();
  EXPECT_EQ(failure->messageLabel()->text(),
            "Quillomere could not be moved. Copy its folder into the Applications folder of your home folder "
            "with the file manager, then open it from there.");
  EXPECT_FALSE(failure->informativeLabel()->isVisible());
  EXPECT_EQ(failure->button("ok")->text(), "OK");
  qm::test::shoot(failure.get(), "move-failure");
  QTest::keyClick(failure.get(), Qt::Key_Return);
  EXPECT_EQ(failure->answer(), "ok");
}

// --- the real file system ---------------------------------------------------

TEST(AppMover, OnDiskTheOlderCopyGoesToTheTrashAndTheMenuEntryPointsAtTheMovedCopy) {
  QTemporaryDir media;
  // The space in the folder name carries through the copy, the trash and the menu entry, where it
  // forces quotes around the program.
  const QString source = media.filePath("Quillo mere");
  // rwxr-x---: the copy must end up with the same permissions as the source, which is compared
  // after the move.
  const auto exec =
      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup;
  ASSERT_TRUE(writeFile(source + "/quillomere", "#!/bin/sh\n", exec));
  ASSERT_TRUE(writeFile(source + "/VERSION", "0.2.0\n", QFile::ReadOwner | QFile::WriteOwner));
  ASSERT_TRUE(writeFile(source + "/lib/libextra.so.1", "lib", QFile::ReadOwner | QFile::WriteOwner));
  ASSERT_TRUE(writeFile(
      source + "/org.quillomere.Quillomere.desktop",
      "[Desktop Entry]\nType=Application\nName=Quillomere\nExec=quillomere --flag\nIcon=quillomere\n",
      QFile::ReadOwner | QFile::WriteOwner));
  // The link target is a bare name, so it resolves in whichever folder holds the link.
  ASSERT_TRUE(QFile::link("libextra.so.1", source + "/lib/libextra.so"));
  const auto folder = AppFolder::of(source + "/quillomere");
  ASSERT_TRUE(folder);

  // This is the home folder of the test run. The listing checked after the move expects nothing in
  // Applications but the moved folder, so the run has to start with a home that has no other
  // entries there.
  const QString apps = QDir::homePath() + "/Applications";
  const QString dest = apps + "/Quillo mere";
  // The version text tells the copies apart: 0.1.0 is the older one, 0.2.0 the one that moves.
  ASSERT_TRUE(writeFile(dest + "/VERSION", "0.1.0\n", QFile::ReadOwner | QFile::WriteOwner));

  // The user turned on the login item for the copy that runs now.
  const QString configHome = qm::desktop::AutostartEntry::defaultConfigHome();
  const qm::desktop::AutostartEntry loginItem(configHome, applicationId(), folder->executable);
  // enable() gives an error text or nullopt, so nullopt means the entry was written.
  ASSERT_EQ(loginItem.enable(), std::nullopt);

  DiskFolderOps ops;
  FakePrompt prompt;
  QStringList relaunched;
  int quits = 0;
  AppMover mover(folder, {ops, prompt,
                          [&](const QString& p) {
                            relaunched << p;
                            return true;
                          },
                          [&] { ++quits; }, apps});
  // Calls the move directly: the source lies on a writable volume, for which offerMove() would see
  // no need. An empty string means success.
  ASSERT_EQ(mover.moveAndRelaunch(), "");

  QFile version(dest + "/VERSION");
  ASSERT_TRUE(version.open(QIODevice::ReadOnly));
  EXPECT_EQ(version.readAll(), "0.2.0\n");
  EXPECT_EQ(QFile::permissions(dest + "/quillomere"), QFile::permissions(source + "/quillomere"));
  // symLinkTarget() gives an absolute path. A link copied as "libextra.so.1" leads to the library
  // in dest, while one tied to the source would show the source's path here.
  EXPECT_EQ(QFileInfo(dest + "/lib/libextra.so").symLinkTarget(), dest + "/lib/libextra.so.1");
  // QDir::Hidden matters: a leftover staging copy has a name that starts with a dot and would not
  // be listed without it.
  EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"Quillo mere"});

  // The older copy is in the user's trash, with its record.
  const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash";
  QFile trashed(trash + "/files/Quillo mere/VERSION");
  ASSERT_TRUE(trashed.open(QIODevice::ReadOnly));
  EXPECT_EQ(trashed.readAll(), "0.1.0\n");
  EXPECT_TRUE(QFileInfo::exists(trash + "/info/Quillo mere.trashinfo"));

  QFile entry(desktop::userEntryPath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  // The shipped "Exec=quillomere --flag" keeps its argument and gets the quoted full path as its
  // program. The line breaks at both ends make the check cover the whole line.
  EXPECT_TRUE(text.contains("\nExec=\"" + dest + "/quillomere\" --flag\n")) << text.toStdString();
  EXPECT_EQ(relaunched, QStringList{dest + "/quillomere"});
  EXPECT_EQ(quits, 1);

  // The login item is still on as the moved copy, which knows itself by its
  // resolved path, sees it.
  const auto moved = AppFolder::of(QFileInfo(dest + "/quillomere").canonicalFilePath());
  ASSERT_TRUE(moved);
  // Both objects share the config folder and the id and differ only in the program, so the entry
  // counts as on for the moved copy and off for the one it came from.
  EXPECT_TRUE(qm::desktop::AutostartEntry(configHome, applicationId(), moved->executable).enabled());
  EXPECT_FALSE(loginItem.enabled());
}

TEST(AppMover, OnDiskAReadOnlyMountIsSeenAsSuch) {
  QTemporaryDir dir;
  DiskFolderOps ops;
  // Compares an optional with false: nullopt, for flags that could not be read, would not pass as
  // writable.
  EXPECT_EQ(ops.readOnlyVolume(dir.path()), false);
  EXPECT_EQ(ops.readOnlyVolume(dir.filePath("missing")), std::nullopt);

  // A read-only mount needs a mount namespace of our own.
  QProcess p;
  // -r makes the user root in a new user namespace and -m adds a mount namespace, so the mount
  // needs no real privileges and ends with the process. The folder and the helper arrive as $0 and
  // $1, so their paths are never parsed as script. exec makes the exit code and output those of
  // the helper.
  p.start("/usr/bin/unshare",
          {"-rm", "/bin/sh", "-c", "mount -t tmpfs -o ro tmpfs \"$0\" && exec \"$1\" readonly \"$0\"",
           dir.path(), QCoreApplication::applicationDirPath() + "/qm_update_helper"});
  ASSERT_TRUE(p.waitForFinished(20000));
  const QByteArray out = p.readAllStandardOutput().trimmed();
  // Skips only when nothing was printed. A helper that ran and printed something else still
  // reaches the comparison.
  if (p.exitCode() != 0 && out.isEmpty())
    GTEST_SKIP() << "no mount namespace here: " << p.readAllStandardError().toStdString();
  EXPECT_EQ(out, "readonly 1");
}

}  // namespace
}  // namespace qm::app
