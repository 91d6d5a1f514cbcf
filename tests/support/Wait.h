#pragma once

#include <QTest>

#include <functional>

namespace qm::test {

// Runs the event loop until `done` holds, at most `ms` milliseconds; says
// whether it came to hold.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
  return QTest::qWaitFor(done, ms);
}

// How long a test waits for a window to be shown or to get the keyboard. A
// window manager on a loaded machine can take longer than QTest's own 5 s.
constexpr int kWindowMs = 30000;

}  // namespace qm::test
