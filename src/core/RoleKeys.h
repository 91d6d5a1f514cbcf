#pragma once

#include "core/DeviceIdentity.h"
#include "core/KeyStoreStatus.h"
#include "core/SecretStore.h"

#include <QMetaObject>

#include <functional>
#include <optional>

namespace qm {

// One role's keys as its service takes them from the key store: the
// identity, once the store holds it, and a word each time the store's items
// may have changed, so that the service reads its paired list again. Both
// services load their keys through it.
//
// The store answers at once from what it has (KeyVault); `status` says how
// it is doing. While the key may still come (the keys are being read, the
// keyring is locked or not made yet, or does not answer yet) there is no
// identity, and none while a
// new key is not stored yet: a key the next start would not find makes this
// device a stranger to its paired devices. Once the store failed for good,
// or holds no usable key under the role's account, the role runs with a new
// key that is never stored, and says so in the log. Without `status` the
// store answers at once and for good (a store in memory): what it answers
// is all there is.
//
//   RoleKeys keys(DeviceIdentity::Role::Host, vault.items(), &vault);
//   keys.start([&] { paired.load(); }, [&] { sign in with *keys.identity(); });
//
// Main thread.
class RoleKeys {
 public:
  RoleKeys(DeviceIdentity::Role role, SecretStore& store, KeyStoreStatus* status);
  ~RoleKeys();
  RoleKeys(const RoleKeys&) = delete;
  RoleKeys& operator=(const RoleKeys&) = delete;

  // Runs `itemsChanged` now and after every change the store reports, then,
  // as long as there is no identity, tries to take it: `identityKnown` runs
  // once, when there is. The list comes first, so whoever learns of the
  // identity finds the paired list with it.
  void start(std::function<void()> itemsChanged, std::function<void()> identityKnown);

  // None until the store has given it; fixed from then on.
  const std::optional<DeviceIdentity>& identity() const { return identity_; }
  // The identity is one made for this run alone (the store failed for good,
  // or held no usable key): the paired devices do not know it.
  bool temporary() const { return temporary_; }
  // The store's state, as given; null for a store that answers for good.
  KeyStoreStatus* status() const { return status_; }

 private:
  void look();
  std::optional<DeviceIdentity> take();

  const DeviceIdentity::Role role_;
  SecretStore& store_;
  KeyStoreStatus* const status_;
  std::function<void()> itemsChanged_;
  std::function<void()> identityKnown_;
  std::optional<DeviceIdentity> identity_;
  bool temporary_ = false;
  QMetaObject::Connection changed_;
};

}  // namespace qm
