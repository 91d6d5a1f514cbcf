#pragma once

#include "core/SecretStore.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace qm {

// Key-store items as files, for sessions without a Secret Service: one file
// per account in a directory of mode 0700, each file 0600, replaced
// atomically (temporary file, fsync, rename, fsync of the directory), so an
// interrupted write leaves the old item whole. A write is done once the
// directory's fsync is: when that fails the new item may be in place, but
// nothing says it outlives a crash, and the write fails.
//
// Only "no such file" reads as none. Anything else (no permission, a
// directory or a device in the item's place, a symbolic link, an I/O error)
// is a failure with status -errno, so the caller never replaces an item that
// merely could not be read.
//
// A write killed between its temporary file and the rename leaves that file
// (the item's bytes, a private key perhaps): the store's first use removes
// every one in the directory. One program uses the directory at a time.
class FileSecretStore final : public SecretStore {
 public:
  // For tests: called before each system call with the step's name ("open",
  // "read", "mkdir", "create", "write", "fsync", "rename", and "fsyncdir" for
  // the directory's); a non-zero result makes that step fail with that errno.
  using FaultInjector = std::function<int(const char* step)>;

  explicit FileSecretStore(QString directory, FaultInjector faults = {});

  // $XDG_DATA_HOME/<application id>/secrets (XDG_DATA_HOME defaulting to ~/.local/share).
  static QString defaultDirectory();

  SecretRead read(const QString& account) override;
  // Creates the directory (0700) when needed. A failure is logged on "rtc"
  // with the account and the reason, never the bytes, and answered -errno.
  qint32 write(const QByteArray& data, const QString& account) override;
  KeyPlace place() override { return KeyPlace::Files; }
  // Deletes the account's item, if any, for good (the directory synced); 0,
  // or -errno, logged as a write's failure is.
  qint32 remove(const QString& account);

  // The accounts that have an item; empty when the directory does not exist,
  // none when it cannot be listed.
  std::optional<QStringList> accounts() const;

  const QString& directory() const { return directory_; }
  // The item's path: the account with every byte other than letters, digits,
  // "-", "_" and non-leading "." percent-encoded, so no account can name a
  // path outside the directory or a temporary file.
  QString pathFor(const QString& account) const;

  // Items larger than this are refused on reading.
  static constexpr qint64 kMaxItemSize = 16 * 1024 * 1024;

 private:
  int fault(const char* step) const { return faults_ ? faults_(step) : 0; }
  int ensureDirectory() const;
  int writeAtomically(const QByteArray& data, const QString& path) const;
  int syncDirectory() const;
  // Once, at the first use: deletes the temporary files of writes that
  // were interrupted.
  void removeInterruptedWrites() const;

  QString directory_;
  FaultInjector faults_;
  mutable bool tidied_ = false;
};

}  // namespace qm
