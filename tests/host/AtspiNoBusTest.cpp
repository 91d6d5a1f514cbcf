// The focus source on a desktop without an accessibility bus (no session bus
// at all).
#include "platform/atspi/AtspiFocusSource.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Each session of the host asks for a source of its own: the second request
// must find no bus either, not a half-started library.
TEST(AtspiWithoutBus, ThereIsNoSourceHoweverOftenOneIsAskedFor) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(atspi::AtspiFocusSource::create(), nullptr) << i;
}

}  // namespace
}  // namespace qm
