#pragma once

#include "core/DeviceIdentity.h"
#include "core/RoleKeys.h"
#include "core/SecretStore.h"

namespace qm::test {

// The role's identity as the services take it (RoleKeys) from a store that
// answers at once and for good: the stored key, a new one written there, or
// a temporary one, never stored, where the store gave no usable key.
inline DeviceIdentity takeIdentity(DeviceIdentity::Role role, SecretStore& store) {
  RoleKeys keys(role, store, nullptr);
  keys.start({}, {});
  return *keys.identity();
}

}  // namespace qm::test
