/*
 * Tracks one port assertion by its id, 0 meaning none, so a repeated acquire() or release() does
 * nothing.
 */
#include "host/PowerAssertion.h"

namespace qm {

PowerAssertion::PowerAssertion(PowerPort& port, QString type, QString reason)
    : port_(port), type_(std::move(type)), reason_(std::move(reason)) {}

PowerAssertion::~PowerAssertion() {
  release();
}

void PowerAssertion::acquire() {
  if (assertionID_ != 0) return;
  assertionID_ = port_.createAssertion(type_, reason_).value_or(0);
}

void PowerAssertion::release() {
  if (assertionID_ == 0) return;
  const quint32 id = assertionID_;
  // Cleared before the port call, so a release() nested inside it returns early.
  assertionID_ = 0;
  port_.releaseAssertion(id);
}

}  // namespace qm
