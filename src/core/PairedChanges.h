#pragma once

#include "core/ForgottenDevices.h"
#include "core/KeyStoreStatus.h"
#include "core/PairedList.h"

#include <QList>
#include <QString>

namespace qm {

// A change the user made to a paired list.
struct PairedChange {
  enum class Kind { Forgotten, Paired };
  Kind kind = Kind::Forgotten;
  QString id;    // the device
  QString name;  // as shown when the change was made
  bool operator==(const PairedChange&) const = default;
};

// The user's changes that the key store has not taken, in the order made,
// and why: the status it answered (SecretStore's codes). Empty while it has
// them all, or has not answered yet.
struct UnsavedChanges {
  QList<PairedChange> changes;
  qint32 status = 0;
  bool isEmpty() const { return changes.isEmpty(); }
  // Why, in one sentence as the windows say it ("The keyring is locked.").
  QString reason() const;
  bool operator==(const UnsavedChanges&) const = default;
};

// Follows the user's changes to one paired list until the key store has the
// list they went into: what the windows say is not saved yet, and the record
// that keeps a forgotten device forgotten when the program ends first
// (ForgottenDevices). Each service keeps one beside its list.
//
//   PairedChanges changes(PairedViewer::kAccount, &vault, &forgotten);
//   paired.remove(id);  changes.forgot(id, name);
//   if (changes.update(paired)) ...   // after every change and word from the store
//
// Main thread.
class PairedChanges {
 public:
  // `status` and `forgotten` may be null: a store that takes every write at
  // once, and no record.
  PairedChanges(QString account, KeyStoreStatus* status, ForgottenDevices* forgotten)
      : account_(std::move(account)), status_(status), forgotten_(forgotten) {}

  // The device was forgotten (recorded at once) or paired (no longer
  // recorded as forgotten): a later change of a device replaces its earlier
  // one.
  void forgot(const QString& id, const QString& name);
  void paired(const QString& id, const QString& name);

  // Once the list has been read: first, the devices forgotten on an earlier
  // run that it still holds (the store never took their removal) are removed
  // again. Then, once everything written has reached the store, the changes
  // and the record end. True when shown() changed.
  template <class T>
  bool update(PairedList<T>& list) {
    if (!reapplied_ && list.isLoaded()) {
      reapplied_ = true;
      if (forgotten_) {
        for (const QString& id : forgotten_->ids(account_)) {
          const std::optional<T> entry = list.find(id);
          if (!entry) continue;
          list.remove(id);
          note({PairedChange::Kind::Forgotten, id, entry->name});
        }
      }
    }
    // The record stays until it has been applied to the list as read.
    return settle(reapplied_ && !list.hasUnwritten() && (!status_ || status_->isStored(account_)));
  }

  const UnsavedChanges& shown() const { return shown_; }

 private:
  void note(PairedChange change);
  bool settle(bool stored);

  const QString account_;
  KeyStoreStatus* const status_;
  ForgottenDevices* const forgotten_;
  bool reapplied_ = false;
  QList<PairedChange> made_;  // since the store last had everything written
  UnsavedChanges shown_;
};

}  // namespace qm
