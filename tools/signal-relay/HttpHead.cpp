/*
 * Looks for the blank line that ends an HTTP request's head, keeping its place and its verdict
 * between calls.
 */
#include "HttpHead.h"

#include <algorithm>

namespace qm {

HttpHead::State HttpHead::scan(QByteArrayView received) {
  if (state_ != State::Incomplete) return state_;
  constexpr QByteArrayView kEnd("\r\n\r\n");
  const qsizetype from = std::max<qsizetype>(0, searched_ - (kEnd.size() - 1));
  // An end within the first 8192 bytes counts even when more bytes follow it.
  const qsizetype within = std::min(received.size(), kMaxBytes);
  const qsizetype end = received.first(within).indexOf(kEnd, from);
  searched_ = within;
  if (end >= 0) {
    state_ = State::Complete;
  } else if (received.size() > kMaxBytes) {
    state_ = State::TooLarge;
  }
  return state_;
}

}  // namespace qm
