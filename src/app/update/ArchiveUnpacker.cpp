#include "app/update/ArchiveUnpacker.h"

#include "app/update/FolderOps.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QFile>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::app {
namespace {

QString tr(const char* text) {
  return QCoreApplication::translate("Updater", text);
}

// An entry's name as it may be shown: control characters replaced, cut short.
QString shown(const QByteArray& name) {
  QString text = QString::fromUtf8(name.left(120));
  for (QChar& c : text)
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) c = u'?';
  return text;
}

QString ioError(int error) {
  return diskError(error, tr("The update could not be unpacked: %1"));
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Unpacking {
 public:
  Unpacking(const QString& target) : target_(QFile::encodeName(target)) {}

  QString run(const QString& archivePath) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    const QString unreadable = tr("The update archive could not be read.");
    // gzip, as releases are packed, read by libarchive itself: it would hand
    // other compressions (and gzip, were it built without zlib) to programs
    // it finds on PATH.
    if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK) return unreadable;
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), QFile::encodeName(archivePath).constData(), 64 * 1024) !=
        ARCHIVE_OK)
      return unreadable;
    if (::mkdir(target_.constData(), 0755) != 0) return ioError(errno);

    int entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return unreadable;
      if (++entries > ArchiveUnpacker::kMaxEntries) return tr("The update archive holds too many files.");
      const QByteArray name(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
      QByteArray relative;
      if (QString error = place(name, &relative); !error.isEmpty()) return error;
      const mode_t type = archive_entry_filetype(entry);
      if (archive_entry_hardlink(entry) || (type != AE_IFDIR && type != AE_IFREG))
        return tr("The update archive holds something other than files and folders: %1").arg(shown(name));
      const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
      if (relative.isEmpty()) {
        if (type != AE_IFDIR) return tr("The update archive does not hold one folder.");
        continue;
      }
      const QByteArray path = target_ + '/' + relative;
      if (QString error = makeParents(relative); !error.isEmpty()) return error;
      if (type == AE_IFDIR) {
        if (::mkdir(path.constData(), mode | 0700) != 0 && errno != EEXIST) return ioError(errno);
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
          return tr("The update archive names an entry twice: %1").arg(shown(name));
        continue;
      }
      const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
      if (!charge(std::max<la_int64_t>(size, 0))) return tooLarge();
      if (QString error = writeFile(a.get(), path, mode, size, name); !error.isEmpty()) return error;
    }
    if (!topSeen_) return tr("The update archive does not hold one folder.");
    return {};
  }

 private:
  // Where an entry goes, relative to the target: its name without the top
  // folder. Refuses names that would leave the folder.
  QString place(const QByteArray& name, QByteArray* relative) {
    const QString outside = tr("The update archive holds a file outside its folder: %1").arg(shown(name));
    if (name.isEmpty() || name.startsWith('/')) return outside;
    QByteArrayList parts;
    for (const QByteArray& part : name.split('/')) {
      if (part.isEmpty() || part == ".") continue;
      if (part == "..") return outside;
      parts << part;
    }
    if (parts.isEmpty()) return outside;
    if (!topSeen_) {
      top_ = parts.first();
      topSeen_ = true;
    } else if (parts.first() != top_) {
      return tr("The update archive does not hold one folder.");
    }
    parts.removeFirst();
    *relative = parts.join('/');
    return {};
  }

  // Folders above an entry that the archive did not list first.
  QString makeParents(const QByteArray& relative) {
    qsizetype slash = relative.indexOf('/');
    while (slash >= 0) {
      const QByteArray dir = target_ + '/' + relative.left(slash);
      if (::mkdir(dir.constData(), 0755) != 0 && errno != EEXIST) return ioError(errno);
      struct stat st {};
      if (::lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return tr("The update archive names an entry twice: %1").arg(shown(relative.left(slash)));
      slash = relative.indexOf('/', slash + 1);
    }
    return {};
  }

  QString writeFile(archive* a, const QByteArray& path, mode_t mode, la_int64_t size,
                    const QByteArray& name) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) return tr("The update archive names an entry twice: %1").arg(shown(name));
      return ioError(errno);
    }
    QString error;
    const void* block = nullptr;
    size_t blockSize = 0;
    la_int64_t offset = 0;
    la_int64_t length = std::max<la_int64_t>(size, 0);  // counted already
    for (;;) {
      const int r = archive_read_data_block(a, &block, &blockSize, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        error = tr("The update archive could not be read.");
        break;
      }
      // Data past the length the entry declared makes the file longer, and
      // that counts too.
      if (offset < 0 || offset > ArchiveUnpacker::kMaxBytes) {
        error = tooLarge();
        break;
      }
      const la_int64_t end = offset + la_int64_t(blockSize);
      if (end > length) {
        if (!charge(end - length)) {
          error = tooLarge();
          break;
        }
        length = end;
      }
      // Sparse entries leave holes: write at the block's offset.
      const char* data = static_cast<const char*>(block);
      size_t done = 0;
      while (done < blockSize) {
        const ssize_t n = ::pwrite(fd, data + done, blockSize - done, off_t(offset) + off_t(done));
        if (n < 0) {
          if (errno == EINTR) continue;
          error = ioError(errno);
          break;
        }
        done += size_t(n);
      }
      if (!error.isEmpty()) break;
    }
    // A sparse file may end in a hole.
    if (error.isEmpty() && size >= 0 && ::ftruncate(fd, off_t(size)) != 0) error = ioError(errno);
    // Written to the disk before the folder can take the program's place.
    if (error.isEmpty() && ::fsync(fd) != 0) error = ioError(errno);
    if (::close(fd) != 0 && error.isEmpty()) error = ioError(errno);
    return error;
  }

  // The content is counted by the files' lengths, holes included: a sparse
  // entry takes a few bytes of the archive for a file of any length, and
  // whatever copies the folder later fills its holes.
  bool charge(la_int64_t bytes) {
    if (bytes > ArchiveUnpacker::kMaxBytes - bytes_) return false;
    bytes_ += bytes;
    return true;
  }
  static QString tooLarge() { return tr("The update archive is too large."); }

  QByteArray target_;
  QByteArray top_;
  bool topSeen_ = false;
  qint64 bytes_ = 0;  // the lengths of the files so far
};

}  // namespace

QString ArchiveUnpacker::unpack(const QString& archivePath, const QString& target) {
  return Unpacking(target).run(archivePath);
}

}  // namespace qm::app
