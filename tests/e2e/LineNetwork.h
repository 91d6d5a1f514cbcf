#pragma once

// Two networks of a test's own joined by an emulated line: network
// namespaces "a" and "b", each with loopback and one TUN device, kAddressA on
// a's and kAddressB on b's (from a block kept for documentation, so they name
// nothing real). What one sends to the other's address crosses the line;
// nothing in either reaches the machine's own network. Programs started
// through prefix() run inside one of them.
//
// A service on this process's loopback (a signaling relay, which in real use
// sits elsewhere on the network, beside the line) can be reached from both at
// the same port of their own loopback.

#include "EmulatedLine.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace qm::e2e {

class LineNetwork {
 public:
  enum class Side { A, B };
  static constexpr const char* kAddressA = "198.51.100.1";
  static constexpr const char* kAddressB = "198.51.100.2";

  LineNetwork();
  ~LineNetwork();
  LineNetwork(const LineNetwork&) = delete;
  LineNetwork& operator=(const LineNetwork&) = delete;

  // Why there are no such networks here (making namespaces and TUN devices
  // takes rights a program may lack); empty when they are up.
  const QString& unavailable() const { return unavailable_; }

  // The command that runs a command line inside one side's network.
  QStringList prefix(Side side) const;
  // The line between them; a's packets to b go the direction "aToB".
  TunLine& line() { return *line_; }

  // Listens on 127.0.0.1:`port` inside both networks and joins every
  // connection to 127.0.0.1:`port` of this process's own. False when that
  // cannot be set up.
  bool bridgeLoopbackPort(quint16 port);

  // Runs `fn` on a thread inside one side's network and returns its result:
  // sockets it makes belong to that network wherever they are used later.
  int inside(Side side, const std::function<int()>& fn) const;

 private:
  class Bridge;

  QProcess holders_[2];
  int namespaces_[2] = {-1, -1};
  std::unique_ptr<TunLine> line_;
  std::unique_ptr<Bridge> bridge_;
  QString unavailable_;
};

}  // namespace qm::e2e
