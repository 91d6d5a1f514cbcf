/*
 * Decides from a snapshot of window facts alone: the activation policy and the reopen action both
 * rest on the first shown entry, so list order is priority.
 */
#include "app/WindowPolicy.h"

namespace qm::app {

std::optional<std::size_t> firstShown(WindowList windows) {
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (windows[i].shown()) return i;
  return std::nullopt;
}

std::optional<Activation> policyChange(Activation current, bool applicationHidden, WindowList windows) {
  if (applicationHidden) return std::nullopt;
  const Activation wanted = firstShown(windows) ? Activation::regular : Activation::accessory;
  if (wanted == current) return std::nullopt;
  return wanted;
}

ReopenAction reopenAction(WindowList windows) {
  const std::optional<std::size_t> first = firstShown(windows);
  if (!first) return {.showHome = true};
  // A closed first entry and a minimised second give front 1 with restore true.
  return {.showHome = false, .front = *first, .restore = windows[*first].minimized};
}

}  // namespace qm::app
