/*
 * Turns each key-store operation into POSIX calls on one file, whose name pathFor derives from the
 * account. Reads, writes, removals and listings first pass through removeInterruptedWrites, which
 * acts once per object, guarded by tidied_. A write then goes through ensureDirectory,
 * writeAtomically and syncDirectory, in that order. Those helpers return 0 or a positive errno,
 * and the public operations that answer with a status negate it on the way out.
 */
#include "platform/secret/FileSecretStore.h"

#include "core/AppConfig.h"
#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qm {
namespace {

// The name of a temporary file starts with "." and no item's name does.
constexpr char kTempSuffix[] = ".tmp-XXXXXX";

// A temporary file's name: ".", the item's name, and the suffix with its six
// characters filled in.
bool isTemporary(const QByteArray& name) {
  // Leaves out the terminating NUL: the suffix has 11 characters, and only its fixed first five,
  // ".tmp-", are compared. In ".key.tmp-a1B2c3" (15 bytes) the slice starts at 4. A size above 12
  // leaves at least one byte for the item's name.
  const qsizetype tail = qsizetype(sizeof kTempSuffix) - 1;
  return name.startsWith('.') && name.size() > tail + 1 &&
         name.mid(name.size() - tail, tail - 6) == QByteArray(kTempSuffix, tail - 6);
}

QString reason(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

// mkdir -p, new levels with mode 0700.
int makePath(const QByteArray& path) {
  struct stat st {};
  if (::stat(path.constData(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  // Parents come first: for /a/b/c with only /a present, the recursion stops at /a, then makes b,
  // then c.
  const qsizetype slash = path.lastIndexOf('/');
  if (slash > 0) {
    if (const int err = makePath(path.left(slash))) return err;
  }
  // EEXIST is success, since another process may have made the level after the stat above.
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

FileSecretStore::FileSecretStore(QString directory, FaultInjector faults)
    : directory_(QDir::cleanPath(directory)), faults_(std::move(faults)) {}

QString FileSecretStore::defaultDirectory() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return data + QLatin1Char('/') + applicationId() + QStringLiteral("/secrets");
}

QString FileSecretStore::pathFor(const QString& account) const {
  const QByteArray utf8 = account.toUtf8();
  QByteArray name;
  // "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex". "%" itself becomes "%25", so a "%" followed by
  // two digits is always an escape and accounts() can decode the name.
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    const unsigned char c = utf8[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain)
      name.append(char(c));
    else
      name.append('%').append(QByteArray::number(c, 16).rightJustified(2, '0').toUpper());
  }
  if (name.isEmpty()) name = "%";  // no encoding of a non-empty account looks like this
  return directory_ + QLatin1Char('/') + QString::fromLatin1(name);
}

void FileSecretStore::removeInterruptedWrites() const {
  // Set before the scan, so a directory that cannot be opened now is not scanned later by this
  // object.
  if (std::exchange(tidied_, true)) return;
  const QByteArray dirPath = QFile::encodeName(directory_);
  DIR* dir = ::opendir(dirPath.constData());
  if (!dir) return;  // none yet, or nothing this store can list: its uses say so
  // Names are collected first and unlinked after the listing, because deleting entries while
  // readdir runs may change what it returns.
  QList<QByteArray> left;
  while (const dirent* entry = ::readdir(dir))
    if (isTemporary(entry->d_name)) left.append(entry->d_name);
  ::closedir(dir);
  int removed = 0;
  for (const QByteArray& name : left)
    if (::unlink((dirPath + '/' + name).constData()) == 0) ++removed;
  if (removed == 0) return;
  syncDirectory();
  log::rtc(QStringLiteral("key store: removed %1 temporary %2 that an interrupted write left in %3")
               .arg(removed)
               .arg(removed == 1 ? QStringLiteral("file") : QStringLiteral("files"), directory_));
}

SecretRead FileSecretStore::read(const QString& account) {
  removeInterruptedWrites();
  const QByteArray path = QFile::encodeName(pathFor(account));
  // O_NONBLOCK: a FIFO in the item's place must not block the open.
  int fd = -1;
  // An injected error goes into errno and so takes the same path as a real one.
  if (const int err = fault("open")) {
    errno = err;
  } else {
    fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) {
    // Only this is certain absence; a missing directory reads the same way.
    if (errno == ENOENT) return SecretRead::none();
    return SecretRead::failure(-errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return SecretRead::failure(-err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return SecretRead::failure(S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL);
  }
  if (st.st_size > kMaxItemSize) {
    ::close(fd);
    return SecretRead::failure(-EFBIG);
  }
  QByteArray data;
  char buffer[4096];
  for (;;) {
    ssize_t n = -1;
    if (const int err = fault("read")) {
      errno = err;
    } else {
      n = ::read(fd, buffer, sizeof buffer);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return SecretRead::failure(-err);
    }
    if (n == 0) break;
    data.append(buffer, n);
    // Checked again because the file can grow after fstat. This bounds the memory used to one
    // buffer beyond the limit; an item of exactly kMaxItemSize still passes.
    if (data.size() > kMaxItemSize) {
      ::close(fd);
      return SecretRead::failure(-EFBIG);
    }
  }
  ::close(fd);
  return SecretRead::bytes(std::move(data));
}

int FileSecretStore::ensureDirectory() const {
  if (const int err = fault("mkdir")) return err;
  const QByteArray dir = QFile::encodeName(directory_);
  if (const int err = makePath(dir)) return err;
  // makePath sets the mode only on levels it creates, so a directory that already existed is
  // checked here. 0755 & 077 is 055, which leads to the chmod; 0700 gives 0 and skips it.
  struct stat st {};
  if (::stat(dir.constData(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // Items are private keys: nobody else may list or open them.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.constData(), 0700) != 0) return errno;
  return 0;
}

int FileSecretStore::writeAtomically(const QByteArray& data, const QString& path) const {
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  // In the same directory as the item, because rename cannot cross file systems. mkostemp fills in
  // the X's inside this buffer, so the later unlink and rename use the real name.
  QByteArray temp = QFile::encodeName(directory_ + QStringLiteral("/.") + name) + kTempSuffix;
  int fd = -1;
  if (const int err = fault("create")) {
    errno = err;
  } else {
    fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  }
  if (fd < 0) return errno;
  // `err` is a copy of errno taken before close and unlink can change it.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.constData());
    return err;
  };
  // The umask may have removed bits from the mode at creation; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  qsizetype done = 0;
  while (done < data.size()) {
    ssize_t n = -1;
    if (const int err = fault("write")) {
      errno = err;
    } else {
      n = ::write(fd, data.constData() + done, size_t(data.size() - done));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += n;
  }
  if (const int err = fault("fsync")) return fail(err);
  // Must come before the rename: otherwise a crash could leave the item's name on a file whose
  // bytes never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Keeps `fail` from closing the descriptor twice, even when close reported an error; its number
  // may already belong to another file.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (const int err = fault("rename")) return fail(err);
  if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) return fail(errno);
  // Not through `fail`: after the rename the temporary name no longer exists.
  return syncDirectory();
}

int FileSecretStore::syncDirectory() const {
  if (const int err = fault("fsyncdir")) return err;
  const int dirFd = ::open(QFile::encodeName(directory_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno;
  // EINVAL: a file system that cannot sync a directory, nor needs to.
  const int err = ::fsync(dirFd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dirFd);
  return err;
}

qint32 FileSecretStore::write(const QByteArray& data, const QString& account) {
  removeInterruptedWrites();
  int err = ensureDirectory();
  if (err == 0) err = writeAtomically(data, pathFor(account));
  if (err != 0)
    log::rtc(
        QStringLiteral("key store: could not save \"%1\" in %2: %3").arg(account, directory_, reason(err)));
  return -err;
}

qint32 FileSecretStore::remove(const QString& account) {
  removeInterruptedWrites();
  int err = 0;
  // An item that is already absent counts as deleted, and then there is no change to sync.
  if (::unlink(QFile::encodeName(pathFor(account)).constData()) != 0)
    err = errno == ENOENT ? 0 : errno;
  else
    err = syncDirectory();
  if (err != 0)
    log::rtc(
        QStringLiteral("key store: could not delete \"%1\" in %2: %3").arg(account, directory_, reason(err)));
  return -err;
}

std::optional<QStringList> FileSecretStore::accounts() const {
  removeInterruptedWrites();
  DIR* dir = ::opendir(QFile::encodeName(directory_).constData());
  if (!dir) {
    if (errno == ENOENT) return QStringList();
    return std::nullopt;
  }
  QStringList out;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      failed = errno != 0;
      break;
    }
    if (entry->d_name[0] == '.') continue;  // ".", ".." and temporary files
    const QByteArray name(entry->d_name);
    out.append(name == "%" ? QString() : QString::fromUtf8(QByteArray::fromPercentEncoding(name)));
  }
  ::closedir(dir);
  // A partial list is dropped, as a caller could take the missing accounts for absent ones.
  if (failed) return std::nullopt;
  return out;
}

}  // namespace qm
