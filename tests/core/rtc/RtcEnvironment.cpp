// Every test process that uses WebRTC ends the way the application does:
// all links gone, then the factory released and its threads stopped. A test
// that leaks a WebRTC object fails here, and a teardown in the wrong order
// would hang the process (the case then fails on its time limit).
#include "platform/webrtc/RtcFactory.h"

#include <gtest/gtest.h>

namespace {

class RtcEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_EQ(qm::RtcLiveObject::count(), 0) << "WebRTC objects outlive the test";
    qm::shutdownPeerConnectionFactory();
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RtcEnvironment);

}  // namespace
