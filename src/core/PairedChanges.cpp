#include "core/PairedChanges.h"

namespace qm {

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
  const qint32 status = status_ ? status_->heldStatus(account_) : 0;
  if (!made_.isEmpty() && status != 0) shown = {made_, status};
  if (shown == shown_) return false;
  shown_ = std::move(shown);
  return true;
}

}  // namespace qm
