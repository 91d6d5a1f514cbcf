#pragma once

// Helpers shared by the host session's source files.

#include "core/MainThread.h"

#include <functional>

namespace qm::session {

// Runs `fn` on a short-lived thread of its own, named `name` (at most 15 bytes).
void runDetached(const char* name, std::function<void()> fn);

}  // namespace qm::session
