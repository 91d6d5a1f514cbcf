#pragma once

#include "core/SignalPayload.h"

namespace qm {

// Where a peer link sends what must reach the other device of its session.
// The session's SessionSignal implements it; the link holds it weakly.
class SignalSender {
 public:
  virtual ~SignalSender() = default;
  // May be called on any thread; returns at once.
  virtual void send(const SignalPayload& payload) = 0;
};

}  // namespace qm
