/*
 * Checks that the new program starts once the old process has ended, or after a bounded wait. Two
 * tests run the real chain: the helper plays the old process, a shell waits, and a copy of the
 * helper under an awkward path plays the new program. They follow it through a marker file, named
 * in QM_PROBE_MARKER, which they poll. The other two look at the shell's arguments and at refused
 * calls.
 */
#include "app/update/Relauncher.h"

#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

QString helperPath() {
  return QCoreApplication::applicationDirPath() + "/qm_update_helper";
}

// The process ids whose parent is `parent` and whose command is `command`.
QList<qint64> childrenNamed(qint64 parent, const QByteArray& command) {
  QList<qint64> found;
  QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    const QString dir = it.next();
    bool isPid = false;
    const qint64 pid = QFileInfo(dir).fileName().toLongLong(&isPid);
    if (!isPid) continue;
    QFile stat(dir + "/stat");
    // A process may end between the listing and this read; it is then passed over.
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    // The command stands in parentheses and may hold spaces or parentheses itself, so the last ')'
    // ends it. "42 (sleep) S 17 ..." leaves "S 17 ...", whose second field is the parent, 17.
    const int open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < open) continue;
    const QList<QByteArray> rest = line.mid(close + 2).split(' ');
    if (rest.size() > 1 && rest[1].toLongLong() == parent &&
        line.mid(open + 1, close - open - 1) == command) {
      found.append(pid);
    }
  }
  return found;
}

QList<QByteArray> markerLines(const QString& path) {
  QFile f(path);
  // No file yet means that nothing has been reported, which the polling tests count as zero lines.
  if (!f.open(QIODevice::ReadOnly)) return {};
  QList<QByteArray> lines = f.readAll().split('\n');
  lines.removeAll(QByteArray());
  return lines;
}

// A copy of the helper under a path that a script splicing it into its text
// would misread in every way at once.
struct OddlyPlacedProgram {
  QTemporaryDir dir;
  QString program;
  QString marker;

  OddlyPlacedProgram() {
    const QString folder = dir.filePath("Quill o'mere \"$HOME\" ; `true` $(id)");
    QDir().mkpath(folder);
    program = folder + "/quillomere; echo pwned $0 '\"";
    marker = dir.filePath("marker");
    EXPECT_TRUE(QFile::copy(helperPath(), program));
    QFile(program).setPermissions(QFile::permissions(helperPath()));
  }

  // Starts the old process; it reports the waiting shell's id.
  std::unique_ptr<QProcess> startOld(int maxPolls, qint64 waitFor, qint64* shell) {
    auto old = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QM_PROBE_MARKER", marker);
    old->setProcessEnvironment(env);
    QStringList args{"relaunch", program, QString::number(maxPolls)};
    // Without this argument the shell waits for the old process itself.
    if (waitFor > 0) args << QString::number(waitFor);
    old->start(helperPath(), args);
    // Also stops when the helper has ended, so a failed start does not use up the whole wait.
    EXPECT_TRUE(test::waitUntil([&] { return old->canReadLine() || old->state() == QProcess::NotRunning; }));
    // "shell 1234" gives 1234. Text that is no number gives 0, which the tests reject before they
    // use the id.
    const QByteArray line = old->readLine().trimmed();
    EXPECT_TRUE(line.startsWith("shell ")) << line.toStdString();
    *shell = line.mid(6).toLongLong();
    return old;
  }
};

TEST(Relauncher, StartsTheExactPathOnlyAfterTheOldProcessHasEnded) {
  OddlyPlacedProgram p;
  qint64 shell = 0;
  auto old = p.startOld(Relauncher::kMaxPolls, 0, &shell);
  ASSERT_GT(shell, 0);

  // The shell is in its waiting loop: the program has not been started.
  ASSERT_TRUE(test::waitUntil([&] { return !childrenNamed(shell, "sleep").isEmpty(); }));
  EXPECT_TRUE(markerLines(p.marker).isEmpty());

  // The old process lives until its input closes, so the test decides when it ends.
  old->closeWriteChannel();
  ASSERT_TRUE(old->waitForFinished(10000));
  ASSERT_TRUE(test::waitUntil([&] { return markerLines(p.marker).size() == 2; }, 20000));

  const QList<QByteArray> lines = markerLines(p.marker);
  // The old process wrote its line first, so the program started after it.
  EXPECT_EQ(lines[0], "old-exit");
  const QList<QByteArray> fields = lines[1].split('\t');
  ASSERT_EQ(fields.size(), 5) << lines[1].toStdString();
  EXPECT_EQ(fields[0], "new");
  EXPECT_EQ(QString::fromLocal8Bit(fields[1]), p.program);
  EXPECT_EQ(QString::fromLocal8Bit(fields[2]), p.program);
  EXPECT_EQ(fields[3], "0") << "the old process still existed";
}

TEST(Relauncher, GivesUpWaitingAfterItsBoundAndStartsTheProgram) {
  OddlyPlacedProgram p;
  qint64 shell = 0;
  // Waits for this test process, which outlives the whole case.
  auto old = p.startOld(2, QCoreApplication::applicationPid(), &shell);
  ASSERT_GT(shell, 0);
  // A single line: the old process still runs and has not written "old-exit".
  ASSERT_TRUE(test::waitUntil([&] { return markerLines(p.marker).size() == 1; }, 20000));
  const QList<QByteArray> fields = markerLines(p.marker)[0].split('\t');
  ASSERT_EQ(fields.size(), 5);
  EXPECT_EQ(QString::fromLocal8Bit(fields[1]), p.program);
  // The awaited process was still there, so it was the bound that ended the wait.
  EXPECT_EQ(fields[3], "1");
  // Lets the old process end by itself before its QProcess is destroyed, which would kill it.
  old->closeWriteChannel();
  EXPECT_TRUE(old->waitForFinished(10000));
}

TEST(Relauncher, ThePathIsAnArgumentOfItsOwnAndOnlyNumbersEnterTheScript) {
  const QString program = "/opt/a $(b) `c` \"d\" 'e'; f";
  // The word after the script becomes its $0, so `exec "$0"` starts the path without the shell
  // parsing it.
  const QStringList args = Relauncher::arguments(4242, program, 7);
  ASSERT_EQ(args.size(), 3);
  EXPECT_EQ(args[0], "-c");
  EXPECT_FALSE(args[1].contains("/opt"));
  EXPECT_TRUE(args[1].contains("kill -0 4242 "));
  // The space after the number keeps 70 from passing for 7.
  EXPECT_TRUE(args[1].contains("-lt 7 "));
  EXPECT_TRUE(args[1].endsWith("exec \"$0\""));
  EXPECT_EQ(args[2], program);
}

TEST(Relauncher, RefusesARelativePathAndStillQuits) {
  // Each call has one bad argument: a relative path with a real process id, then an absolute path
  // with id 0.
  EXPECT_FALSE(Relauncher::start("quillomere", QCoreApplication::applicationPid()));
  EXPECT_FALSE(Relauncher::start("/bin/true", 0));
  int quits = 0;
  Relauncher::relaunch("relative/quillomere", [&] { ++quits; });
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace qm::app
