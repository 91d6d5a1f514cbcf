#pragma once

#include <QTest>

#include <functional>

namespace qm::test {

// Runs the event loop until `done` holds, at most `ms` milliseconds; says
// whether it came to hold.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
  return QTest::qWaitFor(done, ms);
}

}  // namespace qm::test
