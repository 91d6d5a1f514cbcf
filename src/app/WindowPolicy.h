#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace qm::app {

// How the program presents itself: an accessory sits in the tray only; a
// regular application also has windows the user works with. Linux desktops
// list open windows in their task bars by themselves, so the value has no
// effect there; it is kept because it says whether any window of ours is up.
enum class Activation { accessory, regular };

// One of the delegate's windows, as the policies see it.
struct WindowFacts {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
  // Shown, or minimised (which still counts as open).
  bool shown() const { return exists && (visible || minimized); }
};

// The delegate's windows in the order that reopening prefers them: the
// session window, the viewer window, the setup window, the home window.
using WindowList = std::span<const WindowFacts>;

// The first shown window of the list, if any.
std::optional<std::size_t> firstShown(WindowList windows);

// The policy to switch to, none when it stays as it is: regular while any
// window is shown, accessory when none is. A hidden application keeps its
// policy.
std::optional<Activation> policyChange(Activation current, bool applicationHidden, WindowList windows);

// What launching the program again does: the home window when nothing is
// shown, else the first shown window fronted (restored first when minimised).
struct ReopenAction {
  bool showHome = false;
  std::size_t front = 0;  // index into the list, when !showHome
  bool restore = false;   // the window to front is minimised
  bool operator==(const ReopenAction&) const = default;
};
ReopenAction reopenAction(WindowList windows);

}  // namespace qm::app
