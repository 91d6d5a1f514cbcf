// One program per application id in a desktop session: the first launch
// claims, a later one hands its request over and learns that it was taken.
#include "app/SingleInstance.h"
#include "support/Wait.h"

#include <QFile>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// A later launch runs its blocking hand-over on another thread while this
// one's event loop serves the first.
QFuture<bool> forwardFrom(const QString& dir, const QString& key, const QByteArray& request) {
  return QtConcurrent::run([dir, key, request] {
    app::SingleInstance later(dir, key, nullptr);
    if (later.claim()) return false;
    return later.forward(request, 10000);
  });
}

TEST(SingleInstance, ALaterLaunchHandsItsRequestOver) {
  QTemporaryDir dir;
  app::SingleInstance first(dir.path(), "k", nullptr);
  ASSERT_TRUE(first.claim());
  QSignalSpy requested(&first, &app::SingleInstance::requested);
  for (const QByteArray& request : {QByteArray("reopen"), QByteArray("viewer")}) {
    QFuture<bool> handed = forwardFrom(dir.path(), "k", request);
    ASSERT_TRUE(waitUntil([&] { return handed.isFinished(); }));
    EXPECT_TRUE(handed.result());
    ASSERT_TRUE(waitUntil([&] { return !requested.isEmpty(); }));
    EXPECT_EQ(requested.takeFirst().at(0).toByteArray(), request);
  }
}

TEST(SingleInstance, OtherDataDirectoriesRunSideBySide) {
  QTemporaryDir dir;
  app::SingleInstance first(dir.path(), "home-a", nullptr);
  app::SingleInstance second(dir.path(), "home-b", nullptr);
  EXPECT_TRUE(first.claim());
  EXPECT_TRUE(second.claim());
  app::SingleInstance third(dir.path(), "home-a", nullptr);
  EXPECT_FALSE(third.claim());
  EXPECT_TRUE(third.error().isEmpty());
}

TEST(SingleInstance, WhatALaunchLeavesBehindDoesNotBlockTheNext) {
  QTemporaryDir dir;
  {
    app::SingleInstance first(dir.path(), "k", nullptr);
    ASSERT_TRUE(first.claim());
  }
  // A crashed launch leaves both files; the lock itself went with it.
  QFile(dir.filePath("k.lock")).open(QIODevice::WriteOnly);
  QLocalServer stale;
  ASSERT_TRUE(stale.listen(dir.filePath("k.socket")));
  app::SingleInstance next(dir.path(), "k", nullptr);
  EXPECT_TRUE(next.claim());
  EXPECT_TRUE(next.error().isEmpty());
  QSignalSpy requested(&next, &app::SingleInstance::requested);
  QFuture<bool> handed = forwardFrom(dir.path(), "k", "reopen");
  ASSERT_TRUE(waitUntil([&] { return handed.isFinished(); }));
  EXPECT_TRUE(handed.result());
}

TEST(SingleInstance, NobodyAnsweringIsAFailedHandOver) {
  QTemporaryDir dir;
  app::SingleInstance later(dir.path(), "k", nullptr);
  EXPECT_FALSE(later.forward("reopen", 200));
}

// The keyring keeps the items by application id: a copy with a data
// directory of its own (another HOME) but the same id would share them, so
// the names come from the id alone, and the later launch learns whose
// program runs.
TEST(SingleInstance, DefaultNamesComeFromTheApplicationIdWhateverTheDataDirectory) {
  QTemporaryDir dir;
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("one")));
  app::SingleInstance a(dir.path());
  qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("other")));
  app::SingleInstance b(dir.path());
  qputenv("XDG_DATA_HOME", saved);
  EXPECT_EQ(a.socketPath(), b.socketPath());
  EXPECT_TRUE(a.socketPath().startsWith(dir.path() + "/quillomere-"));
  EXPECT_LT(a.socketPath().toUtf8().size(), 108);

  ASSERT_TRUE(a.claim());
  EXPECT_FALSE(b.claim());
  EXPECT_TRUE(b.error().isEmpty());
  EXPECT_EQ(b.dataDirectory(), dir.filePath("other"));
  EXPECT_EQ(b.runningDataDirectory(), dir.filePath("one"));
}

}  // namespace
}  // namespace qm::test
