#pragma once

#include <QByteArrayView>

namespace qm {

// The head of an HTTP request (its request line and header lines) as it
// arrives a piece at a time. Where it ends is looked for in each new piece
// alone, with the three bytes before it, so a head sent a byte at a time
// costs little more than one sent whole; and it is bounded, as HTTP servers
// bound it, to a few KiB (a WebSocket client's is a few hundred bytes).
class HttpHead {
 public:
  static constexpr qsizetype kMaxBytes = 8 * 1024;

  enum class State { Incomplete, Complete, TooLarge };

  // `received`: the request from its first byte, as much of it as has come
  // (each call's starts with the last one's).
  State scan(QByteArrayView received);

 private:
  qsizetype searched_ = 0;
  State state_ = State::Incomplete;
};

}  // namespace qm
