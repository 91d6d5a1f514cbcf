#pragma once

#include "core/Clock.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

namespace qm {

// The relay's listening socket. Each time it turns readable it accepts at
// most kAcceptBatch connections and then lets the event loop run, so that a
// flood of new connections (refused as fast as they come) cannot starve the
// ones already open. Out of files or memory it pauses for a moment and tries
// again, as connections that close free what it needs.
class RelayListener : public QObject {
 public:
  static constexpr int kAcceptBatch = 64;
  static constexpr int kBacklog = 4096;

  explicit RelayListener(Scheduler& scheduler, QObject* parent = nullptr);
  ~RelayListener() override;

  // Port 0 picks a free one. False, with the reason in `error`, when the
  // address cannot be bound.
  bool listen(const QHostAddress& address, quint16 port, QString* error);
  void close();
  QHostAddress address() const { return address_; }
  quint16 port() const { return port_; }

  // A new connection: its descriptor, non-blocking and now the callee's, and
  // the address it comes from.
  std::function<void(int descriptor, const QHostAddress& from)> onIncoming;
  // Accepting failed for a while (the reason).
  std::function<void(const QString& error)> onError;

 private:
  void acceptSome();

  Scheduler& scheduler_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  Timer resume_;
  QHostAddress address_;
  quint16 port_ = 0;
};

}  // namespace qm
