#pragma once

// One WebSocket frame as a client sends it (final, masked), for the clients
// that speak the relay's WebSocket by hand.

#include <QByteArray>
#include <QtEndian>

namespace qm::test {

inline QByteArray clientFrame(quint8 opcode, const QByteArray& payload) {
  QByteArray frame;
  frame.reserve(payload.size() + 14);
  frame.append(char(0x80 | opcode));
  if (payload.size() < 126) {
    frame.append(char(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.append(char(0x80 | 126));
    char length[2];
    qToBigEndian(quint16(payload.size()), length);
    frame.append(length, 2);
  } else {
    frame.append(char(0x80 | 127));
    char length[8];
    qToBigEndian(quint64(payload.size()), length);
    frame.append(length, 8);
  }
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  frame.append(mask, 4);
  const qsizetype at = frame.size();
  frame.append(payload);
  for (qsizetype i = 0; i < payload.size(); ++i) frame[at + i] = char(frame[at + i] ^ mask[i % 4]);
  return frame;
}

}  // namespace qm::test
