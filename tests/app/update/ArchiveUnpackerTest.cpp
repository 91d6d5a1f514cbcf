// The unpacker on its own, against archives made here: the content it counts
// and the compressions it reads itself.
#include "app/update/ArchiveUnpacker.h"

#include "TestArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace qm::app {
namespace {

constexpr qint64 kMax = ArchiveUnpacker::kMaxBytes;

// Programs named as libarchive runs them for compressions it does not read
// itself, first on PATH while it lives: each notes that it ran and gives the
// archive `inner`, as the real program would for an archive packed with it.
class OutsidePrograms {
 public:
  explicit OutsidePrograms(const QByteArray& inner) : oldPath_(qgetenv("PATH")) {
    writeFile("inner.tar", inner);
    for (const char* name : {"lzop", "lrzip"}) {
      const QString script = dir_.filePath(QString::fromLatin1(name));
      writeFile(name, "#!/bin/sh\necho \"$0\" >>'" + QFile::encodeName(dir_.filePath("ran")) +
                          "'\ncat >/dev/null\ncat '" + QFile::encodeName(dir_.filePath("inner.tar")) + "'\n");
      QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("PATH", QFile::encodeName(dir_.path()) + ':' + oldPath_);
  }
  ~OutsidePrograms() { qputenv("PATH", oldPath_); }

  // The programs that ran, one line each.
  QByteArray ran() const {
    QFile file(dir_.filePath("ran"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

 private:
  void writeFile(const char* name, const QByteArray& bytes) {
    QFile file(dir_.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  QTemporaryDir dir_;
  const QByteArray oldPath_;
};

TestArchive folder() {
  TestArchive a;
  a.dir("Quillomere/").file("Quillomere/VERSION", "0.2.0\n");
  return a;
}

// The files' lengths count, holes included, however few bytes the archive
// holds; and an archive that only another program could read is not handed
// to one.
TEST(ArchiveUnpacker, CountsFilesByTheirLengthsAndReadsOnlyGzipItself) {
  TestArchive plain = folder();
  plain.gzip = false;
  const struct {
    const char* what;
    QByteArray archive;
    const char* reason;  // "" = unpacked
  } cases[] = {
      {"gzip-compressed", folder().bytes(), ""},
      {"not compressed", plain.bytes(), ""},
      {"a sparse file within the limit", folder().sparse("Quillomere/sparse", "data", kMax - 6).bytes(), ""},
      {"a sparse file longer than the limit", folder().sparse("Quillomere/sparse", "data", kMax + 1).bytes(),
       "too large"},
      {"sparse files longer than the limit together",
       folder().sparse("Quillomere/a", "a", kMax / 2).sparse("Quillomere/b", "b", kMax / 2).bytes(),
       "too large"},
      {"a sparse file of the largest length there is",
       folder().sparse("Quillomere/sparse", "data", std::numeric_limits<qint64>::max()).bytes(), "too large"},
      {"packed with lzop", QByteArray("\x89LZO\x00\r\n\x1a\n", 9) + QByteArray(100, 'x'),
       "could not be read"},
      {"packed with lrzip", QByteArray("LRZI\x00\x06", 6) + QByteArray(100, 'x'), "could not be read"},
  };
  TestArchive inner = folder();
  inner.gzip = false;
  const OutsidePrograms programs(inner.bytes());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    QFile archive(dir.filePath("update.tar.gz"));
    ASSERT_TRUE(archive.open(QIODevice::WriteOnly));
    archive.write(c.archive);
    archive.close();
    const QString target = dir.filePath("Quillomere");
    const QString reason = ArchiveUnpacker::unpack(archive.fileName(), target);
    if (*c.reason) {
      EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << reason.toStdString();
    } else {
      EXPECT_EQ(reason, QString());
      QFile version(target + "/VERSION");
      ASSERT_TRUE(version.open(QIODevice::ReadOnly));
      EXPECT_EQ(version.readAll(), "0.2.0\n");
    }
    EXPECT_EQ(programs.ran(), QByteArray());
  }
}

// A sparse file is unpacked whole: its data where it was, the rest a hole.
TEST(ArchiveUnpacker, ASparseFileKeepsItsLength) {
  QTemporaryDir dir;
  QFile archive(dir.filePath("update.tar.gz"));
  ASSERT_TRUE(archive.open(QIODevice::WriteOnly));
  archive.write(folder().sparse("Quillomere/sparse", "data", 1 << 20).bytes());
  archive.close();
  const QString target = dir.filePath("Quillomere");
  ASSERT_EQ(ArchiveUnpacker::unpack(archive.fileName(), target), QString());
  QFile sparse(target + "/sparse");
  ASSERT_TRUE(sparse.open(QIODevice::ReadOnly));
  EXPECT_EQ(sparse.readAll(), "data" + QByteArray((1 << 20) - 4, '\0'));
}

}  // namespace
}  // namespace qm::app
