// An application folder updated from a feed on 127.0.0.1 by a separate
// process, ending with the newer program started in its place.
#include "LoopbackHttpServer.h"
#include "TestArchive.h"
#include "UpdateTestSupport.h"
#include "app/LaunchPolicy.h"
#include "app/update/UpdateFeed.h"
#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/Settings.h"
#include "support/QtPrinters.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

QString helperPath() {
  return QCoreApplication::applicationDirPath() + "/qm_update_helper";
}

// One key signs both the feed and the archive, and publicKey() derives the matching half that the
// helper gets on its command line. Each Publisher makes its own key, so a helper given another
// one's public key could not verify these files.
struct Publisher {
  QByteArray key = *crypto::ed25519NewPrivateKey();
  LoopbackHttpServer server;

  QString publicKey() const { return base64::encode(*crypto::ed25519PublicKey(key)); }
  // The version must parse, since the result is dereferenced unchecked. The feed names the archive
  // relative to itself, so both routes sit at the server's root.
  void publish(const char* version, const QByteArray& archive) {
    const auto v = *Version::parse(QString::fromLatin1(version));
    server.route("/q.tar.gz", archive);
    server.route("/feed.json",
                 feed::makeFeed(key, v, "q.tar.gz", archive, feed::signArchive(key, v, archive)));
  }
};

// Runs the helper until it ends; its standard output is read meanwhile (the
// server answers from this process's event loop).
QByteArray runToEnd(QProcess& p, int* exitCode) {
  QByteArray out;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        out += p.readAllStandardOutput();
        return p.state() == QProcess::NotRunning;
      },
      60000));
  // Output that arrived between the last read in the loop and the end of the process would be lost
  // without this second read.
  out += p.readAllStandardOutput();
  *exitCode = p.exitCode();
  return out;
}

TEST(UpdateEndToEnd, TheNewerProgramStartsFromTheSameFolderAfterTheOldOneHasEnded) {
  QTemporaryDir root;
  const QString folder = root.filePath("Apps/Quillo mere");
  QDir().mkpath(folder);
  const QString program = folder + "/quillomere";
  // The same helper binary serves as the old and the new program. Only the VERSION file beside it
  // tells them apart: 0.1.0 here, 0.2.0 in the archive.
  ASSERT_TRUE(QFile::copy(helperPath(), program));
  QFile(program).setPermissions(QFile::permissions(helperPath()));
  {
    QFile v(folder + "/VERSION");
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("0.1.0\n");
  }
  Publisher pub;
  TestArchive archive;
  archive.dir("Quillomere/")
      .file("Quillomere/quillomere", test::readFile(helperPath()), 0755)
      .file("Quillomere/VERSION", "0.2.0\n");
  pub.publish("0.2.0", archive.bytes());

  const QString marker = root.filePath("marker");
  QProcess old;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The new program inherits this variable through the old one. Started without arguments, the
  // helper appends its line to the marker; the old process has arguments and so takes the update
  // path instead.
  env.insert("QM_PROBE_MARKER", marker);
  old.setProcessEnvironment(env);
  old.start(program, {"update", program, pub.server.url("/feed.json").toString(), pub.publicKey()});
  int exitCode = -1;
  const QByteArray out = runToEnd(old, &exitCode);
  // The helper ends with 0 when it quits for the relaunch and with 3 after a failure, so the code
  // tells the two apart before the marker is awaited.
  ASSERT_EQ(exitCode, 0) << out.toStdString();
  EXPECT_TRUE(out.contains("state ready\t0.2.0")) << out.toStdString();

  // The new program starts only after the old one has ended, so the end of the old process does
  // not mean that the marker is written yet.
  ASSERT_TRUE(test::waitUntil([&] { return test::readFile(marker).contains("new\t"); }, 20000));
  const QList<QByteArray> fields = test::readFile(marker).trimmed().split('\t');
  // The fields are "new", the path of the running file, its argv[0], 1 or 0 for the old process
  // still existing, and the version read from the folder.
  ASSERT_EQ(fields.size(), 5);
  EXPECT_EQ(QString::fromLocal8Bit(fields[1]), program);
  EXPECT_EQ(fields[3], "0") << "the old process still existed";
  EXPECT_EQ(fields[4], "0.2.0");

  // The next launch is a quiet one.
  Settings settings;
  // The helper wrote this date in its own process. Both sides use default-constructed Settings,
  // which is how the test sees it.
  const auto marked = settings.dateValue(kRelaunchingForUpdateKey);
  ASSERT_TRUE(marked);
  EXPECT_LT(marked->msecsTo(QDateTime::currentDateTimeUtc()), kRelaunchQuietSeconds * 1000);
}

TEST(UpdateEndToEnd, AFullDiskStopsTheUpdateAndLeavesTheFolderAsItWas) {
  QTemporaryDir mountPoint;
  Publisher pub;
  TestArchive archive;
  // The 4 MiB of zeros compress to a few KiB but cannot fit unpacked into the 1 MiB file system
  // made below, so the archive is small to fetch and too big to install.
  archive.dir("Quillomere/")
      .file("Quillomere/quillomere", "#!/bin/sh\n", 0755)
      .file("Quillomere/VERSION", "0.2.0\n")
      .file("Quillomere/big", QByteArray(4 * 1024 * 1024, '\0'));
  pub.publish("0.2.0", archive.bytes());

  // A small file system of its own, in a mount namespace of its own.
  const QString script =
      "mount -t tmpfs -o size=1m tmpfs \"$0\" && mkdir \"$0/Quillomere\" && printf '0.1.0\\n' > "
      "\"$0/Quillomere/VERSION\" && cp /bin/true \"$0/Quillomere/quillomere\" && "
      "exec \"$1\" update \"$0/Quillomere/quillomere\" \"$2\" \"$3\"";
  QProcess p;
  // After -c and the script, sh numbers the arguments from $0: the mount point, then the helper as
  // $1, the feed address as $2 and the key as $3. The exec makes the helper's exit code the one
  // read here. The network is not unshared, so the loopback server stays reachable.
  p.start("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, mountPoint.path(), helperPath(),
                               pub.server.url("/feed.json").toString(), pub.publicKey()});
  int exitCode = -1;
  const QByteArray out = runToEnd(p, &exitCode);
  // The helper prints a state line at its first change. Without one, the mount or the copying
  // before it failed, and the test says nothing about updates.
  if (!out.contains("state "))
    GTEST_SKIP() << "no mount namespace here: " << p.readAllStandardError().toStdString();
  EXPECT_EQ(exitCode, 3);
  EXPECT_TRUE(out.contains("state failed\t\tThere is not enough disk space for the update."))
      << out.toStdString();
  // The list covers the folder's parent, hidden entries included, so a leftover working folder or
  // partial download there would show. The line breaks on both sides pin the whole line.
  EXPECT_TRUE(out.contains("\nleft Quillomere\n")) << out.toStdString();
  EXPECT_EQ(pub.server.hits("/q.tar.gz"), 1);
}

}  // namespace
}  // namespace qm::app
