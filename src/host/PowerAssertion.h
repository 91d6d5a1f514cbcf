#pragma once

#include "host/PowerPort.h"

#include <QString>

namespace qm {

// One named power assertion, held from acquire() until release() or
// destruction. Main thread only.
class PowerAssertion {
 public:
  PowerAssertion(PowerPort& port, QString type, QString reason);
  ~PowerAssertion();
  PowerAssertion(const PowerAssertion&) = delete;
  PowerAssertion& operator=(const PowerAssertion&) = delete;

  // Takes the assertion unless one is held. A refusal leaves it not held,
  // silently; the next acquire() asks again.
  void acquire();
  // Gives the assertion back; nothing when none is held.
  void release();

  bool isHeld() const { return assertionID_ != 0; }
  quint32 assertionID() const { return assertionID_; }
  const QString& type() const { return type_; }
  const QString& reason() const { return reason_; }

 private:
  PowerPort& port_;
  const QString type_;
  const QString reason_;
  quint32 assertionID_ = 0;
};

}  // namespace qm
