#pragma once

#include <QString>

namespace qm::app {

// Unpacks an update archive (a tar file, gzip-compressed or not) into a new
// folder, with no program but this one. The archive holds one folder; its
// contents become `target`, which must not exist yet. Only folders and plain
// files are taken, each strictly inside the folder: an absolute name, a "..",
// a second top-level folder, a link, a device, an entry named twice, more than
// kMaxEntries entries or files longer than kMaxBytes together (a sparse
// file's holes count) end the unpacking with the reason. Files keep their
// read and execute bits for owner, group and others; set-id bits are dropped.
// Whatever was written stays for the caller to remove.
class ArchiveUnpacker {
 public:
  static constexpr int kMaxEntries = 20000;
  static constexpr qint64 kMaxBytes = qint64(4) * 1024 * 1024 * 1024;

  // Empty on success, else the reason, as the user may read it.
  static QString unpack(const QString& archivePath, const QString& target);
};

}  // namespace qm::app
