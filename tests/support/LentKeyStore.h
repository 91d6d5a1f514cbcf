#pragma once

#include "core/SecretStore.h"

namespace qm::test {

// A store to hand to a key vault, which owns what it is given, while the
// test keeps the store itself (and must keep it until the vault is gone):
// every call goes to the store the test keeps.
class LentKeyStore final : public SecretStore {
 public:
  explicit LentKeyStore(SecretStore& store) : store_(store) {}
  SecretRead read(const QString& account) override { return store_.read(account); }
  qint32 write(const QByteArray& data, const QString& account) override {
    return store_.write(data, account);
  }
  UnlockOutcome unlock() override { return store_.unlock(); }
  void cancelUnlock() override { store_.cancelUnlock(); }
  KeyPlace place() override { return store_.place(); }
  bool moveToFiles(QString* why) override { return store_.moveToFiles(why); }

 private:
  SecretStore& store_;
};

}  // namespace qm::test
