// Prints how long one pairing-key derivation (600,000 PBKDF2 iterations)
// takes on this machine, in milliseconds: the delay a host or viewer adds
// before it can check or make a pairing proof.
#include "core/PairingCode.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

int main() {
  const qm::PairingCode code = qm::PairingCode::random();
  qint64 best = -1;
  for (int run = 0; run < 3; ++run) {
    QElapsedTimer timer;
    timer.start();
    const QByteArray key = code.key();
    const qint64 ms = timer.elapsed();
    if (key.size() != qm::PairingCode::kKeySize) return 1;
    best = best < 0 ? ms : std::min(best, ms);
  }
  std::printf("pairing_key_ms %lld\n", static_cast<long long>(best));
  return 0;
}
