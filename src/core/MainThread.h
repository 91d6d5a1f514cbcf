#pragma once

#include <functional>

namespace qm {

// The Qt main thread, where service and session state lives.
bool onMainThread();
// Runs `fn` on the main thread's event loop, after everything posted earlier
// from the same thread. False (and `fn` dropped) when no application object
// exists.
bool postToMain(std::function<void()> fn);

}  // namespace qm
