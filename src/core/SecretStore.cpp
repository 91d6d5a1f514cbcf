/*
 * Keeps items in a hash and counts calls; with failNextReads at 2, two reads fail, the third looks
 * the account up, and writes are unaffected.
 */
#include "core/SecretStore.h"

namespace qm {

SecretRead MemoryStore::read(const QString& account) {
  ++reads;
  if (failNextReads > 0) {
    --failNextReads;
    return SecretRead::failure(keystore::kInteractionNotAllowed);
  }
  const auto it = items.constFind(account);
  return it == items.constEnd() ? SecretRead::none() : SecretRead::bytes(*it);
}

qint32 MemoryStore::write(const QByteArray& data, const QString& account) {
  ++writes;
  items.insert(account, data);
  return 0;
}

}  // namespace qm
