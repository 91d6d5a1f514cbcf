#pragma once

// A network of a test's own: a network namespace whose one interface besides
// loopback has the address kAddress (from a block kept for documentation, so
// it names nothing real). Programs started through prefix() share it; nothing
// in it reaches the machine's own network. It lasts while the namespace's
// holder runs, and while any program that joined it does.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace qm::e2e {

class PrivateNetwork {
 public:
  static constexpr const char* kAddress = "198.51.100.1";

  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Why there is no such network here (making namespaces takes rights a test
  // may lack); empty when it is up.
  const QString& unavailable() const { return unavailable_; }
  // The command that runs a command line inside the network.
  QStringList prefix() const;

 private:
  QProcess holder_;
  QString unavailable_;
};

}  // namespace qm::e2e
