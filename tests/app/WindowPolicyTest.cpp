// Which window reopening fronts, and the activation policy.
#include "app/WindowPolicy.h"

#include <gtest/gtest.h>

#include <array>

namespace qm::test {
namespace {

using app::Activation;
using app::WindowFacts;

// The rows differ by three flags: all false means the window was never made, the first alone that
// it exists but is hidden. A minimized one leaves the second flag false like a hidden one, so only
// the third tells them apart.
constexpr WindowFacts kNone{};
constexpr WindowFacts kHidden{true, false, false};
constexpr WindowFacts kShown{true, true, false};
constexpr WindowFacts kMinimized{true, false, true};

// The position in `windows` doubles as the index that `front` names, so reordering the array
// changes what each row expects: `.front = 3` is home.
struct PolicyCase {
  const char* name;
  std::array<WindowFacts, 4> windows;  // session, viewer, setup, home
  app::ReopenAction reopen;
  Activation policy;
};

TEST(WindowPolicy, ReopenAndActivationTable) {
  // The lowest index that is shown or minimized wins: a minimized viewer at 1 beats a shown setup
  // at 2, and needs `restore`.
  const PolicyCase cases[] = {
      {"nothing made", {kNone, kNone, kNone, kNone}, {.showHome = true}, Activation::accessory},
      {"everything hidden", {kHidden, kHidden, kHidden, kHidden}, {.showHome = true}, Activation::accessory},
      {"home shown", {kNone, kNone, kNone, kShown}, {.front = 3}, Activation::regular},
      {"session before viewer", {kShown, kShown, kNone, kNone}, {.front = 0}, Activation::regular},
      {"minimized viewer before shown setup",
       {kNone, kMinimized, kShown, kNone},
       {.front = 1, .restore = true},
       Activation::regular},
      {"only a minimized window",
       {kNone, kNone, kNone, kMinimized},
       {.front = 3, .restore = true},
       Activation::regular},
      {"setup before home", {kHidden, kNone, kShown, kShown}, {.front = 2}, Activation::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::reopenAction(c.windows), c.reopen);
    // Starting from the opposite policy must report a change, starting from the wanted one must
    // report none.
    const Activation other = c.policy == Activation::regular ? Activation::accessory : Activation::regular;
    EXPECT_EQ(app::policyChange(other, false, c.windows), c.policy);
    EXPECT_EQ(app::policyChange(c.policy, false, c.windows), std::nullopt);
    // A hidden application keeps what it has.
    EXPECT_EQ(app::policyChange(other, true, c.windows), std::nullopt);
  }
}

}  // namespace
}  // namespace qm::test
