#pragma once

#include "host/FocusSource.h"

#include <chrono>
#include <memory>

namespace qm::atspi {

// The keyboard focus as the accessibility bus (AT-SPI) tells it. There is no
// reliable "which element has the focus" question on that bus, so this
// follows focus events and checks at each poll that the element it holds
// still has the focus; only when it holds none does it search the active
// windows for one.
//
// libatspi is not thread-safe and keeps process-wide state: every instance
// must be used from one thread at a time (the focus watcher's), and all of
// them share one connection and one event context. Reads the role, the caret
// offset and extents only, never an element's text (password fields too).
class AtspiFocusSource final : public FocusSource {
 public:
  // Null when the accessibility bus cannot be reached.
  static std::unique_ptr<AtspiFocusSource> create();
  ~AtspiFocusSource() override;

  bool available() override;
  std::optional<FocusedElement> focused() override;

  // Bound on each request to another application.
  static constexpr int kTimeoutMs = 250;
  // The least time between two searches for the focused element.
  static constexpr std::chrono::milliseconds kSearchInterval{1000};

  struct State;

 private:
  explicit AtspiFocusSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::atspi
