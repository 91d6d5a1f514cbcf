#pragma once

#include "core/SecretStore.h"

#include <QString>

#include <chrono>

namespace qm {

// Key-store items in the Secret Service on the session bus (through
// libsecret): each item carries the attributes "service" (the application id)
// and "account", in the default collection, labelled "<service> <account>".
//
// Every call blocks, but no longer than `timeout` for the whole operation:
// the main thread reads the identities with retries, so a hung service must
// fail fast rather than stall it. Reads map outcomes as:
//   an unlocked matching item    -> its bytes
//   no matching item at all      -> none
//   a matching item, but locked  -> failure kInteractionNotAllowed
//   no bus, no service, timeout, any other error -> failure kNotAvailable
// Nothing prompts the user to unlock: a locked keyring stays locked.
class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{1000};

  explicit SecretServiceStore(QString service, std::chrono::milliseconds timeout = kDefaultTimeout);

  SecretRead read(const QString& account) override;
  // A failed write is logged on "rtc" with the account and the reason.
  void write(const QByteArray& data, const QString& account) override;

  // Whether some process owns the Secret Service's name on the session bus
  // right now. Does not start one; asks for at most `timeout`.
  static bool isRunning(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

  const QString& service() const { return service_; }

 private:
  QString service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace qm
