/*
 * Drives the updater end to end against a loopback HTTP server, a temporary installation folder
 * and a virtual clock. UpdateRig owns all three, lends its file operations and clock to the
 * updater that make() creates, and records relaunches, quits and signals through callbacks. A test
 * arranges the server and folder first, then calls make(), starts a check and waits for the state
 * to settle. Requests run in real time over the event loop, while scheduled checks move only when
 * virtual time is advanced. Installing is a separate action: the updater hands it out through
 * readyToInstall, and the rig keeps it until the test runs it.
 */
#include "app/update/Updater.h"

#include "LoopbackHttpServer.h"
#include "TestArchive.h"
#include "UpdateTestSupport.h"
#include "core/Crypto.h"
#include "support/QtPrinters.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

using Kind = Updater::State::Kind;
using test::kindName;
using test::writeFile;

// The real file system, with a step that can be made to fail or lie.
struct TestOps : DiskFolderOps {
  // Unset passes the real free space through; a value, even 0, replaces it for every path.
  std::optional<qint64> free;
  bool readOnlyFolder = false;
  bool failExchange = false;
  // Counts attempts, refused ones included, because exchange() raises it before deciding the
  // outcome.
  int exchanges = 0;
  std::optional<qint64> freeBytes(const QString& path) override {
    return free ? free : DiskFolderOps::freeBytes(path);
  }
  // The flag can only turn a yes into a no; while it is clear, the real answer stands.
  bool writable(const QString& path) override { return !readOnlyFolder && DiskFolderOps::writable(path); }
  // With failExchange set the real swap is not reached, so both folders stay as they are on disk.
  // The returned text is the reason that later shows up in the updater's state.
  QString exchange(const QString& a, const QString& b) override {
    ++exchanges;
    return failExchange ? QStringLiteral("the swap was refused") : DiskFolderOps::exchange(a, b);
  }
};

// Every file below `dir` (hidden ones included) with its content.
QMap<QString, QByteArray> snapshot(const QString& dir) {
  QMap<QString, QByteArray> files;
  // Hidden and System widen the listing to dot names and to entries such as broken symbolic links,
  // so that an odd leftover cannot escape the comparison.
  QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    // A directory cannot be opened as a file, so it is recorded as "<dir>"; that way even an empty
    // folder left behind makes two snapshots differ. Permissions and times are not recorded.
    files.insert(QDir(dir).relativeFilePath(path),
                 f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<dir>"));
  }
  return files;
}

const auto kExec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Member order matters here. The paths are built from `root`, so it comes first, and the updater
// is declared after the server, clock and operations it uses, so it is destroyed before them.
struct UpdateRig {
  QTemporaryDir root;
  // The installation sits one level below the temporary root, so a path that climbs one step out
  // of it still lands where snapshot() can see it.
  QString apps = root.filePath("Apps");
  QString folder = apps + "/Quillomere";
  // The updater is given the public half of `key` only. `otherKey` makes signatures that are well
  // formed but must not be accepted.
  QByteArray key = *crypto::ed25519NewPrivateKey();
  QByteArray otherKey = *crypto::ed25519NewPrivateKey();
  LoopbackHttpServer server;
  test::VirtualTime time;
  TestOps ops;
  QStringList relaunched;
  bool relaunchWorks = true;
  int quits = 0;
  std::unique_ptr<Updater> updater;
  // Empty until readyToInstall has fired. Calling an empty std::function throws, so tests assert
  // the ready state before they run it.
  std::function<void()> install;
  int readyCount = 0, willRelaunch = 0;

  // The VERSION file next to the program is part of what makes this an installation the updater
  // will manage: without it the state is systemInstall. EXPECT is used because the ASSERT macros
  // return from the function, which a constructor does not allow.
  UpdateRig() {
    EXPECT_TRUE(writeFile(folder + "/quillomere", "#!/bin/sh\necho old\n", kExec));
    EXPECT_TRUE(writeFile(folder + "/VERSION", "0.1.0\n"));
  }

  // Returns the builder rather than the bytes, so that a case can append one bad entry to an
  // otherwise complete release before calling bytes().
  static TestArchive release(const QByteArray& version) {
    TestArchive a;
    a.dir("Quillomere/")
        .file("Quillomere/quillomere", "#!/bin/sh\necho new " + version + "\n", 0755)
        .file("Quillomere/VERSION", version + "\n")
        .dir("Quillomere/lib/")
        .file("Quillomere/lib/data", "payload");
    return a;
  }

  QByteArray publicKey(const QByteArray& privateKey) const { return *crypto::ed25519PublicKey(privateKey); }

  // Serves `archive` as a release of `version`, signed with the release key.
  void publish(const QByteArray& version, const QByteArray& archive) {
    // `version` has to be one that Version::parse accepts, since the result is dereferenced at
    // once.
    const auto v = *Version::parse(QString::fromLatin1(version));
    server.route("/q.tar.gz", archive);
    // Two signatures are involved: signArchive covers the archive together with its version, and
    // makeFeed signs the feed that carries it. The archive address is relative and leads back to
    // the route above. Cases that need a fault call route() again for one path, which replaces the
    // answer set here.
    server.route("/feed.json",
                 feed::makeFeed(key, v, "q.tar.gz", archive, feed::signArchive(key, v, archive)));
  }

  // The folder is judged when the updater is created, so changes to the folder or to `ops` belong
  // before this call. Calling it again replaces the earlier updater, which is how a test plays the
  // next start of the program.
  Updater& make(QUrl feedURL = {}) {
    UpdateSource source;
    // An empty address selects the rig's own feed, so this function cannot produce an updater
    // without one.
    source.feed = feedURL.isEmpty() ? server.url("/feed.json") : feedURL;
    source.publicKey = publicKey(key);
    Updater::Deps deps;
    deps.ops = &ops;
    deps.scheduler = &time;
    deps.startRelaunch = [this](const QString& program) {
      // The program is noted before the result is returned, so a start that fails is recorded too.
      relaunched << program;
      return relaunchWorks;
    };
    deps.quit = [this] { ++quits; };
    updater = std::make_unique<Updater>(AppFolder::of(folder + "/quillomere"), "0.1.0", source, deps);
    QObject::connect(updater.get(), &Updater::readyToInstall, [this](std::function<void()> action) {
      // `install` is overwritten by each signal, so only the count can tell one signal from
      // several.
      ++readyCount;
      install = std::move(action);
    });
    QObject::connect(updater.get(), &Updater::willRelaunch, [this] { ++willRelaunch; });
    return *updater;
  }

  // True in every state except checking and downloading, including the state before anything has
  // begun. Waiting on it therefore works only because checkNow() and download() have already
  // changed the state when they return.
  bool settled() const {
    const Kind k = updater->state().kind;
    return k != Kind::checking && k != Kind::downloading;
  }
  // Checks as the user would, and downloads what it finds.
  Kind checkAndDownload() {
    updater->checkNow();
    EXPECT_TRUE(test::waitUntil([&] { return settled(); }, 20000));
    // A check that ends in failed or upToDate stops here, so the archive is not requested on its
    // behalf. If a wait times out, the failure is recorded and the unfinished state is returned.
    if (updater->state().kind == Kind::available) {
      updater->download();
      EXPECT_TRUE(test::waitUntil([&] { return settled(); }, 20000));
    }
    return updater->state().kind;
  }
};

TEST(Updater, InstallsANewerReleaseBySwappingTheFoldersAndRelaunchingTheProgram) {
  UpdateRig rig;
  rig.publish("0.2.0", UpdateRig::release("0.2.0").bytes());
  Updater& updater = rig.make();
  QList<Kind> seen;
  QObject::connect(&updater, &Updater::stateChanged, [&] {
    // The signal may repeat within one kind, so repeats are folded together; the sequence checked
    // below then does not depend on how often it fires.
    if (seen.isEmpty() || seen.last() != updater.state().kind) seen << updater.state().kind;
  });

  updater.checkNow();
  ASSERT_TRUE(test::waitUntil([&] { return rig.settled(); }, 20000));
  ASSERT_EQ(updater.state().kind, Kind::available) << updater.state().reason.toStdString();
  EXPECT_EQ(updater.state().version, "0.2.0");
  EXPECT_EQ(rig.server.hits("/q.tar.gz"), 0) << "a check the user asked for waits for the user";

  updater.download();
  ASSERT_TRUE(test::waitUntil([&] { return rig.settled(); }, 20000));
  ASSERT_EQ(updater.state().kind, Kind::ready) << updater.state().reason.toStdString();
  EXPECT_EQ(seen, (QList<Kind>{Kind::checking, Kind::available, Kind::downloading, Kind::ready}));
  ASSERT_EQ(rig.readyCount, 1);
  // Until the installation runs, the folder is untouched.
  QFile before(rig.folder + "/VERSION");
  ASSERT_TRUE(before.open(QIODevice::ReadOnly));
  EXPECT_EQ(before.readAll(), "0.1.0\n");

  rig.install();
  QFile after(rig.folder + "/VERSION");
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), "0.2.0\n");
  // The 0755 mode from the archive has to survive unpacking, otherwise the relaunch would have
  // nothing it could execute.
  EXPECT_TRUE(QFileInfo(rig.folder + "/quillomere").isExecutable());
  // Seven bytes is the length of "payload", the content release() gives this file.
  EXPECT_EQ(QFileInfo(rig.folder + "/lib/data").size(), 7);
  EXPECT_EQ(rig.willRelaunch, 1);
  // The path is the old one: after the swap the new program stands where the old one stood, so
  // shortcuts and the relaunch need no new location.
  EXPECT_EQ(rig.relaunched, QStringList{rig.folder + "/quillomere"});
  EXPECT_EQ(rig.quits, 1);

  // The action runs once; the replaced folder waits beside it for the next start.
  rig.install();
  // A second swap would bring the old folder back, so running the action again must not reach
  // exchange().
  EXPECT_EQ(rig.ops.exchanges, 1);
  // The two entries are the new installation and the replaced folder. Hidden names are listed so
  // that a leftover with a dot name is counted as well.
  EXPECT_EQ(QDir(rig.apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
  rig.make().removeLeftovers();
  EXPECT_EQ(QDir(rig.apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"Quillomere"});
}

TEST(Updater, ScheduledChecksDownloadByThemselvesAndHandOverTheInstallation) {
  UpdateRig rig;
  rig.publish("0.3", UpdateRig::release("0.3").bytes());
  Updater& updater = rig.make();
  updater.start();
  // start() only sets a timer; no request goes out before the first delay has passed.
  EXPECT_EQ(rig.server.hits("/feed.json"), 0);
  rig.time.advance(Updater::kFirstCheck);
  // Nobody calls download() here. Reaching readyToInstall shows that a scheduled check goes on by
  // itself, where a check by the user stops at available.
  ASSERT_TRUE(test::waitUntil([&] { return rig.readyCount == 1; }, 20000)) << kindName(updater.state().kind);
  EXPECT_EQ(updater.state().version, "0.3");
  // The next scheduled check leaves a waiting update alone.
  rig.time.advance(Updater::kCheckInterval);
  // Still the one request from the first check, since an update that is ready must not be fetched
  // or announced again.
  EXPECT_EQ(rig.server.hits("/feed.json"), 1);
}

// `arrange` works on a fresh rig before its updater exists. The other fields describe what must
// hold once checkAndDownload() has returned.
struct BadInput {
  const char* what;
  std::function<void(UpdateRig&)> arrange;
  Kind expected;
  QString reason;  // a part of the reason
  // False where the feed, or a test made before the download, must already end the matter; true
  // where the fault can only show in the archive itself.
  bool archiveFetched;
};

TEST(Updater, BadInputIsRefusedWithAReasonAndChangesNothing) {
  const auto good = [](const QByteArray& v) { return UpdateRig::release(v).bytes(); };
  const BadInput cases[] = {
      {"feed not JSON", [](UpdateRig& r) { r.server.route("/feed.json", "<html>hello</html>"); },
       Kind::failed, "could not be read", false},
      {"feed without a signature",
       [&](UpdateRig& r) {
         r.publish("0.2.0", good("0.2.0"));
         // The archive route stays valid, so the refusal comes from the feed, which has a payload
         // but no signature.
         r.server.route("/feed.json", R"({"payload":"{\"version\":\"0.2.0\"}"})");
       },
       Kind::failed, "not signed with Quillomere's key", false},
      {"feed payload changed after signing",
       [&](UpdateRig& r) {
         const QByteArray archive = good("0.2.0");
         const auto v = *Version::parse(u"0.2.0");
         QByteArray f = feed::makeFeed(r.key, v, "q.tar.gz", archive, feed::signArchive(r.key, v, archive));
         // The replacement has the same length and leaves the JSON well formed, so the signature
         // is what no longer fits.
         f.replace("0.2.0", "0.2.1");
         r.server.route("/q.tar.gz", archive);
         r.server.route("/feed.json", f);
       },
       Kind::failed, "not signed with Quillomere's key", false},
      {"feed signed with another key",
       [&](UpdateRig& r) {
         const QByteArray archive = good("0.2.0");
         const auto v = *Version::parse(u"0.2.0");
         r.server.route("/q.tar.gz", archive);
         // Feed and archive are consistently signed, but with a key whose public half the updater
         // does not have.
         r.server.route("/feed.json", feed::makeFeed(r.otherKey, v, "q.tar.gz", archive,
                                                     feed::signArchive(r.otherKey, v, archive)));
       },
       Kind::failed, "not signed with Quillomere's key", false},
      {"feed too long",
       [](UpdateRig& r) { r.server.route("/feed.json", QByteArray(feed::kMaxFeedBytes + 1, ' ')); },
       Kind::failed, "could not be read", false},
      {"older release", [&](UpdateRig& r) { r.publish("0.0.9", good("0.0.9")); }, Kind::upToDate, "", false},
      {"same release", [&](UpdateRig& r) { r.publish("0.1", good("0.1")); }, Kind::upToDate, "", false},
      {"archive truncated in transfer",
       [&](UpdateRig& r) {
         r.publish("0.2.0", good("0.2.0"));
         // Here the transfer itself breaks off, unlike the next case, where a complete response is
         // simply too small.
         r.server.route("/q.tar.gz", good("0.2.0"), LoopbackHttpServer::Mode::truncated);
       },
       Kind::failed, "", true},
      {"archive shorter than announced",
       [&](UpdateRig& r) {
         const QByteArray archive = good("0.2.0");
         r.publish("0.2.0", archive);
         // The response is complete but ten bytes smaller than the feed announces, so the
         // shortfall has to be found by comparing it with the feed.
         r.server.route("/q.tar.gz", archive.left(archive.size() - 10));
       },
       Kind::failed, "incomplete", true},
      {"archive longer than announced",
       [&](UpdateRig& r) {
         const QByteArray archive = good("0.2.0");
         r.publish("0.2.0", archive);
         // The signed bytes arrive intact at the front; the four bytes added after them must still
         // lead to refusal.
         r.server.route("/q.tar.gz", archive + "tail");
       },
       Kind::failed, "damaged", true},
      {"archive bytes changed",
       [&](UpdateRig& r) {
         QByteArray archive = good("0.2.0");
         r.publish("0.2.0", archive);
         // Flipping one bit in the middle keeps the size as announced, so a size comparison alone
         // would let this archive through.
         archive[archive.size() / 2] = char(archive[archive.size() / 2] ^ 0x40);
         r.server.route("/q.tar.gz", archive);
       },
       Kind::failed, "damaged", true},
      {"archive signed with another key",
       [&](UpdateRig& r) {
         const QByteArray archive = good("0.2.0");
         const auto v = *Version::parse(u"0.2.0");
         r.server.route("/q.tar.gz", archive);
         // The feed signature is right, so the check gets as far as the download and fails on the
         // archive's own signature.
         r.server.route("/feed.json", feed::makeFeed(r.key, v, "q.tar.gz", archive,
                                                     feed::signArchive(r.otherKey, v, archive)));
       },
       Kind::failed, "not signed with Quillomere's key", true},
      {"archive signed for another version",
       [&](UpdateRig& r) {
         const QByteArray archive = good("0.2.0");
         r.server.route("/q.tar.gz", archive);
         // Key and bytes are right, but the signature was made for 0.1.5 while the feed says
         // 0.2.0. Tying the version into the signature stops an older signed archive from being
         // offered as a newer release.
         r.server.route("/feed.json",
                        feed::makeFeed(r.key, *Version::parse(u"0.2.0"), "q.tar.gz", archive,
                                       feed::signArchive(r.key, *Version::parse(u"0.1.5"), archive)));
       },
       Kind::failed, "not signed with Quillomere's key", true},
      {"archive climbing out with ..",
       [&](UpdateRig& r) {
         // From here on, publish() signs the faulty archive correctly, so both signatures hold and
         // the refusal has to come from reading the entries.
         r.publish("0.2.0", UpdateRig::release("0.2.0").file("Quillomere/../escaped", "x").bytes());
       },
       Kind::failed, "outside its folder", true},
      {"archive with an absolute name",
       [&](UpdateRig& r) {
         // The absolute name points into the rig's own tree, so a file written there would show up
         // in the snapshot.
         r.publish("0.2.0",
                   UpdateRig::release("0.2.0").file(QFile::encodeName(r.apps) + "/escaped", "x").bytes());
       },
       Kind::failed, "outside its folder", true},
      {"archive with a second top folder",
       [&](UpdateRig& r) { r.publish("0.2.0", UpdateRig::release("0.2.0").file("escaped/x", "x").bytes()); },
       Kind::failed, "one folder", true},
      {"archive with a symbolic link out",
       [&](UpdateRig& r) {
         r.publish("0.2.0", UpdateRig::release("0.2.0").symlink("Quillomere/link", "../../escaped").bytes());
       },
       Kind::failed, "other than files and folders", true},
      {"archive with a hard link",
       [&](UpdateRig& r) {
         // The target is an ordinary file of the same release, so the entry is refused for its
         // type and not for where it points.
         r.publish("0.2.0",
                   UpdateRig::release("0.2.0").hardlink("Quillomere/hard", "Quillomere/VERSION").bytes());
       },
       Kind::failed, "other than files and folders", true},
      {"archive naming a file twice",
       [&](UpdateRig& r) {
         // The release already holds a VERSION entry; accepting a second would let a later entry
         // replace content that came before it.
         r.publish("0.2.0", UpdateRig::release("0.2.0").file("Quillomere/VERSION", "9.9\n").bytes());
       },
       Kind::failed, "twice", true},
      {"archive without the program",
       [&](UpdateRig& r) {
         // Built from nothing because release() always includes the program file.
         TestArchive a;
         a.dir("Quillomere/").file("Quillomere/VERSION", "0.2.0\n");
         r.publish("0.2.0", a.bytes());
       },
       Kind::failed, "not a complete Quillomere 0.2.0", true},
      {"archive holding another version",
       [&](UpdateRig& r) { r.publish("0.2.0", UpdateRig::release("0.1.5").bytes()); }, Kind::failed,
       "not a complete Quillomere 0.2.0", true},
      {"archive that is no archive", [&](UpdateRig& r) { r.publish("0.2.0", QByteArray(5000, 'z')); },
       Kind::failed, "could not be read", true},
      {"archive address in plain http elsewhere",
       [&](UpdateRig& r) {
         const QByteArray archive = good("0.2.0");
         const auto v = *Version::parse(u"0.2.0");
         // The feed is signed correctly, yet its signature does not lift the HTTPS rule. Plain
         // HTTP works for the loopback server only, and the host named here belongs to a range
         // reserved for documentation.
         r.server.route("/feed.json", feed::makeFeed(r.key, v, "http://192.0.2.1/q.tar.gz", archive,
                                                     feed::signArchive(r.key, v, archive)));
       },
       Kind::failed, "only fetched over HTTPS", false},
      {"feed redirected to plain http elsewhere",
       [&](UpdateRig& r) {
         r.server.route("/feed.json", "http://192.0.2.1/feed.json", LoopbackHttpServer::Mode::redirect);
       },
       Kind::failed, "only fetched over HTTPS", false},
      {"disk too full for the download",
       [&](UpdateRig& r) {
         r.publish("0.2.0", good("0.2.0"));
         // Only 100 bytes are reported as free, and the refusal has to come before the archive is
         // requested.
         r.ops.free = 100;
       },
       Kind::failed, "not enough disk space", false},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRig rig;
    // A server that is not listening would make checks fail as well, so a case could end in the
    // expected state for the wrong reason.
    ASSERT_TRUE(rig.server.listening());
    c.arrange(rig);
    // Taken after `arrange` and before make(), so that everything the updater itself writes counts
    // as a difference.
    const auto before = snapshot(rig.root.path());
    rig.make();
    // Comparing the names as text makes a failure readable, where the enum would print as a
    // number.
    EXPECT_EQ(kindName(rig.checkAndDownload()), std::string(kindName(c.expected)));
    EXPECT_TRUE(rig.updater->state().reason.contains(c.reason, Qt::CaseInsensitive))
        << rig.updater->state().reason.toStdString();
    EXPECT_EQ(rig.server.hits("/q.tar.gz") > 0, c.archiveFetched);
    EXPECT_EQ(rig.readyCount, 0);
    EXPECT_TRUE(rig.relaunched.isEmpty());
    EXPECT_EQ(snapshot(rig.root.path()), before) << "something was left behind or changed";
  }
}

// An installation that cannot finish starts nothing, so the program stays
// and the relaunch is not marked (the next launch must not be quiet). A
// refused swap keeps the running folder and removes the staged one.
TEST(Updater, AnInstallationThatCannotFinishStaysAndMarksNoRelaunch) {
  const struct {
    const char* what;
    bool swapRefused;
    const char* reason;
  } cases[] = {
      {"the swap is refused", true, "the swap was refused"},
      {"the new program cannot be started", false, "could not restart itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRig rig;
    rig.publish("0.2.0", UpdateRig::release("0.2.0").bytes());
    const auto before = snapshot(rig.root.path());
    rig.ops.failExchange = c.swapRefused;
    // Set in both cases, so the refused swap must end the installation before a start is even
    // tried.
    rig.relaunchWorks = false;
    rig.make();
    ASSERT_EQ(rig.checkAndDownload(), Kind::ready);
    rig.install();
    EXPECT_EQ(rig.updater->state().kind, Kind::failed);
    EXPECT_TRUE(rig.updater->state().reason.contains(c.reason)) << rig.updater->state().reason.toStdString();
    EXPECT_EQ(rig.willRelaunch, 0);
    EXPECT_EQ(rig.quits, 0);
    if (c.swapRefused) {
      EXPECT_TRUE(rig.relaunched.isEmpty());
      EXPECT_EQ(snapshot(rig.root.path()), before);
    } else {
      // The swap has already taken place here, so the tree is not compared with the earlier
      // snapshot; what counts is that the start was tried once.
      EXPECT_EQ(rig.relaunched.size(), 1);
    }
  }
}

TEST(Updater, AFolderThisUserCannotChangeOrNoFolderAtAllIsLeftToThePackageManager) {
  for (const bool noFolder : {false, true}) {
    SCOPED_TRACE(noFolder ? "no application folder" : "read-only folder");
    UpdateRig rig;
    rig.publish("0.2.0", UpdateRig::release("0.2.0").bytes());
    rig.ops.readOnlyFolder = !noFolder;
    // The folder stays writable in this case, so the absence of VERSION alone decides the outcome.
    if (noFolder) QFile::remove(rig.folder + "/VERSION");
    Updater& updater = rig.make();
    EXPECT_EQ(updater.state().kind, Kind::systemInstall);
    updater.start();
    // Twice the first delay is enough to fire a first check if start() had scheduled one.
    rig.time.advance(Updater::kFirstCheck * 2);
    updater.checkNow();
    EXPECT_EQ(updater.state().kind, Kind::systemInstall);
    EXPECT_EQ(rig.server.hits("/feed.json"), 0);
  }
}

TEST(Updater, WithoutAFeedNothingIsCheckedAndAskingSaysSo) {
  UpdateRig rig;
  UpdateSource none;
  none.publicKey = rig.publicKey(rig.key);
  Updater::Deps deps;
  deps.ops = &rig.ops;
  deps.scheduler = &rig.time;
  // Built by hand because make() fills in a feed. The rig's own updater stays null, so settled()
  // and checkAndDownload() must not be used in this test. The relaunch and quit callbacks are left
  // unset, as no installation is reached.
  Updater updater(AppFolder::of(rig.folder + "/quillomere"), "0.1.0", none, deps);
  updater.start();
  // Without a feed, start() leaves no timer behind at all.
  EXPECT_EQ(rig.time.pending(), 0u);
  updater.checkNow();
  // The answer is there as soon as checkNow() returns, without a wait, because no request is made.
  EXPECT_EQ(updater.state().kind, Kind::failed);
  EXPECT_EQ(updater.state().reason, "Updates are off: no update feed is set.");
}

}  // namespace
}  // namespace qm::app
