/*
 * Each look() first passes the change on, then asks take() for a key until one is held; later
 * changes reach only the item callback. take() weighs the load result against the store's state
 * and gives the stored key, a temporary one or none yet.
 */
#include "core/RoleKeys.h"

#include "core/Log.h"

namespace qm {

RoleKeys::RoleKeys(DeviceIdentity::Role role, SecretStore& store, KeyStoreStatus* status)
    : role_(role), store_(store), status_(status) {}

RoleKeys::~RoleKeys() {
  // The connected lambda holds a bare this, so the connection must not outlive the object.
  QObject::disconnect(changed_);
}

void RoleKeys::start(std::function<void()> itemsChanged, std::function<void()> identityKnown) {
  itemsChanged_ = std::move(itemsChanged);
  identityKnown_ = std::move(identityKnown);
  if (status_) changed_ = QObject::connect(status_, &KeyStoreStatus::changed, [this] { look(); });
  look();
}

void RoleKeys::look() {
  if (itemsChanged_) itemsChanged_();
  if (identity_) return;
  std::optional<DeviceIdentity> identity = take();
  if (!identity) return;
  identity_ = std::move(identity);
  if (identityKnown_) identityKnown_();
}

std::optional<DeviceIdentity> RoleKeys::take() {
  auto result = DeviceIdentity::load(role_, store_);
  if (auto* identity = std::get_if<DeviceIdentity>(&result)) {
    if (status_ && !status_->isStored(DeviceIdentity::accountName(role_))) return std::nullopt;
    return std::move(*identity);
  }
  const KeyStoreState state = status_ ? status_->state() : KeyStoreState::Ready;
  // In Loading or Locked, for example, nothing is made up here; the next change signal tries
  // again.
  if (state != KeyStoreState::Failed && state != KeyStoreState::Ready) return std::nullopt;
  // The stored item, if any, stays for the next run.
  log::rtc(QStringLiteral("keychain unavailable, using a temporary identity"));
  temporary_ = true;
  return DeviceIdentity::generate();
}

}  // namespace qm
