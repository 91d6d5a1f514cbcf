/*
 * Keeps the latest change per device, mirrors forgotten devices into the record when there is one,
 * and works out which changes to show as unsaved. forgot() and paired() only note a change;
 * shown() moves in settle(), which update() calls with whether everything has been stored.
 */
#include "core/PairedChanges.h"

#include <QCoreApplication>

#include <cerrno>

namespace qm {

QString UnsavedChanges::reason() const {
  const auto tr = [](const char* text) { return QCoreApplication::translate("UnsavedChanges", text); };
  switch (status) {
    case keystore::kInteractionNotAllowed:
      return tr("The keyring is locked.");
    case keystore::kNoKeyring:
      return tr("The desktop's keyring has not been created yet.");
    case keystore::kKeyringAtNextLogin:
      return tr("The desktop's keyring is available only after the next login.");
    case keystore::kNotAvailable:
      return tr("The keyring does not answer.");
    // The program's own files answer -errno.
    case -ENOSPC:
      return tr("The disk is full.");
    case -EDQUOT:
      return tr("The disk quota is used up.");
    case -EROFS:
      return tr("The disk is read-only.");
    case -EACCES:
    case -EPERM:
      return tr("Quillomere may not write its key files.");
    default:
      break;
  }
  // A small negative status is taken as a negated errno: -5 gives the system's text for error 5,
  // while -5000 falls through to the bare number.
  if (status < 0 && status > -4096)
    return tr("Quillomere cannot write its key files (%1).").arg(qt_error_string(-status));
  return tr("The keyring did not take the change (error %1).").arg(status);
}

void PairedChanges::forgot(const QString& id, const QString& name) {
  if (forgotten_) forgotten_->add(account_, id);
  note({PairedChange::Kind::Forgotten, id, name});
}

void PairedChanges::paired(const QString& id, const QString& name) {
  // The later word stands: paired again, it is trusted again after a quit.
  if (forgotten_) forgotten_->remove(account_, id);
  note({PairedChange::Kind::Paired, id, name});
}

void PairedChanges::note(PairedChange change) {
  // Removing before appending keeps one entry per device and moves it to the end: A, B, then A
  // again leaves B, A.
  made_.removeIf([&](const PairedChange& c) { return c.id == change.id; });
  made_.append(std::move(change));
}

bool PairedChanges::settle(bool stored) {
  if (stored) {
    made_.clear();
    if (forgotten_) forgotten_->clear(account_);
  }
  // Said once the store has turned the write down, not while it is on its way.
  UnsavedChanges shown;
  // Without a status object this is 0, so no change is ever shown as unsaved.
  const qint32 status = status_ ? status_->heldStatus(account_) : 0;
  if (!made_.isEmpty() && status != 0) shown = {made_, status};
  if (shown == shown_) return false;
  shown_ = std::move(shown);
  return true;
}

}  // namespace qm
