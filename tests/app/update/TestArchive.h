#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

// Builds tar archives in memory (gzip-compressed unless told otherwise),
// entry by entry, including the kinds of entries an update must never unpack.
struct TestArchive {
  struct Entry {
    QByteArray name;
    QByteArray content;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    QByteArray linkTarget;  // symbolic or hard link
    bool hardLink = false;
    qint64 length = -1;  // a sparse file's length: `content` begins it, a hole makes up the rest
  };
  QList<Entry> entries;
  bool gzip = true;

  TestArchive& dir(const QByteArray& name) {
    entries.append({name, {}, AE_IFDIR, 0755, {}, false});
    return *this;
  }
  TestArchive& file(const QByteArray& name, const QByteArray& content, mode_t perm = 0644) {
    entries.append({name, content, AE_IFREG, perm, {}, false});
    return *this;
  }
  TestArchive& symlink(const QByteArray& name, const QByteArray& target) {
    entries.append({name, {}, AE_IFLNK, 0777, target, false});
    return *this;
  }
  TestArchive& hardlink(const QByteArray& name, const QByteArray& target) {
    Entry e{name, {}, AE_IFREG, 0644, target, true};
    entries.append(e);
    return *this;
  }
  // A file of `length` bytes that the archive holds in a few.
  TestArchive& sparse(const QByteArray& name, const QByteArray& start, qint64 length) {
    entries.append({name, start, AE_IFREG, 0644, {}, false, length});
    return *this;
  }

  QByteArray bytes() const {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    qsizetype room = 1024 * 1024;
    for (const Entry& e : entries) room += e.content.size() + e.name.size() + 1024;
    QByteArray out(room, '\0');
    size_t used = 0;
    archive_write_open_memory(a, out.data(), size_t(out.size()), &used);
    for (const Entry& e : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.name.constData());
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_perm(entry, e.perm);
      if (e.hardLink) {
        archive_entry_set_hardlink(entry, e.linkTarget.constData());
      } else if (e.type == AE_IFLNK) {
        archive_entry_set_symlink(entry, e.linkTarget.constData());
      }
      archive_entry_set_size(entry, e.hardLink ? 0 : e.length >= 0 ? e.length : e.content.size());
      if (e.length >= 0) archive_entry_sparse_add_entry(entry, 0, e.content.size());
      archive_write_header(a, entry);
      if (!e.content.isEmpty()) archive_write_data(a, e.content.constData(), size_t(e.content.size()));
      archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.truncate(qsizetype(used));
    return out;
  }
};
