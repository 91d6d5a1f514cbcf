/*
 * Checks that makePeerLinkOrStop() ends the process with a message when the factory returns null.
 */
#include "core/PeerLink.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

class RefusingFactory final : public PeerLinkFactory {
 public:
  std::shared_ptr<PeerLink> make(const QList<IceServerConfig>&, bool, std::weak_ptr<SignalSender>) override {
    return nullptr;
  }
};

TEST(PeerLinkDeathTest, NoLinkWhereOneIsRequiredStopsTheProgram) {
  // This style starts the test binary again for the child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RefusingFactory factory;
  EXPECT_DEATH(makePeerLinkOrStop(factory, {}, false, {}), "RTCPeerConnection could not be created");
}

}  // namespace
}  // namespace qm
