/*
 * Stands in for the disk with two maps, `items` and `trash`, between which the operations move
 * content tags, so a test can see which copy ended up where. Operations that can fail go through
 * step(), which records the call before it decides, so a failed step is in `steps` as well. An
 * empty string means success, any other is the error text. Set `items`, `readOnly` and `failing`
 * before the call under test.
 */
#pragma once

#include "app/update/FolderOps.h"

#include <QMap>
#include <QStringList>

namespace qm::test {

// A file system of named items, each with a content tag, that records every
// step and fails the step named in `failing`.
class FakeFolderOps : public app::FolderOps {
 public:
  QMap<QString, QString> items;  // path -> content
  QMap<QString, QString> trash;  // trashed path -> content
  // nullopt means that the flags cannot be read; writable() then answers true.
  std::optional<bool> readOnly = true;
  QString failing;  // name of the step that fails
  QStringList steps;
  QList<app::AppFolder> desktopEntries;

  std::optional<bool> readOnlyVolume(const QString&) override { return readOnly; }
  bool exists(const QString& path) override { return items.contains(path); }
  QString makeDirectory(const QString& path) override { return step("makeDirectory", path); }
  QString copyTree(const QString& from, const QString& to) override {
    if (QString e = step("copyTree", to); !e.isEmpty()) {
      items.insert(to, "partial");  // a half-made copy, for the caller to clean up
      return e;
    }
    // Reads with value() and not take(), so the source stays.
    items.insert(to, items.value(from));
    return {};
  }
  QString moveToTrash(const QString& path, QString* trashedAt) override {
    if (QString e = step("moveToTrash", path); !e.isEmpty()) return e;
    const QString where = "trash:" + path;
    trash.insert(where, items.take(path));
    *trashedAt = where;
    return {};
  }
  QString restoreFromTrash(const QString& trashedAt, const QString& to) override {
    // Recorded, but `failing` has no effect here or in removeTree().
    steps << "restoreFromTrash " + to;
    items.insert(to, trash.take(trashedAt));
    return {};
  }
  QString rename(const QString& from, const QString& to) override {
    if (QString e = step("rename", to); !e.isEmpty()) return e;
    // take() empties the old path, and insert() replaces whatever stood at the new one.
    items.insert(to, items.take(from));
    return {};
  }
  QString exchange(const QString& a, const QString& b) override {
    if (QString e = step("exchange", b); !e.isEmpty()) return e;
    // operator[] would create an empty item for a missing path, so both should exist.
    std::swap(items[a], items[b]);
    return {};
  }
  bool writable(const QString&) override { return !readOnly.value_or(false); }
  std::optional<qint64> freeBytes(const QString&) override { return std::nullopt; }
  void removeTree(const QString& path) override {
    steps << "removeTree " + path;
    items.remove(path);
  }
  QString installDesktopEntry(const app::AppFolder& folder) override {
    // Noted before the step is decided, so an entry that fails to install is listed too.
    desktopEntries << folder;
    return step("installDesktopEntry", folder.path);
  }
  QString moveLoginItem(const QString& from, const QString& to) override {
    return step("moveLoginItem", from + " -> " + to);
  }

  // Paths that start with `prefix`.
  QStringList itemsStartingWith(const QString& prefix) const {
    QStringList out;
    for (auto it = items.begin(); it != items.end(); ++it)
      if (it.key().startsWith(prefix)) out << it.key();
    return out;
  }

 private:
  QString step(const QString& name, const QString& path) {
    steps << name + " " + path;
    // Fails each call with that name, not just the first.
    return name == failing ? "no room for " + name : QString();
  }
};

}  // namespace qm::test
