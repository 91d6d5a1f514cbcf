// The gate's questions answered by the application's real services.
#include "app/update/ServiceActivity.h"

#include "app/AppFixture.h"

namespace qm::app {
namespace {

class ServiceActivityTest : public test::AppFixture {
 protected:
  // The host is taken at once, but the viewer and the quitting flag are asked for again at each
  // question, so one activity follows later changes. It keeps a plain pointer to the delegate and
  // must not outlive it.
  ServiceActivity activity() {
    AppDelegate* d = delegate.get();
    return ServiceActivity(
        d->host(), [d] { return d->viewer(); }, [d] { return d->shuttingDown(); });
  }
  bool anyBusy(const ServiceActivity& a) const {
    return a.hostHasActiveViewer() || a.viewerConnectingOrConnected() || a.pairingBusy() || a.quitting();
  }
};

TEST_F(ServiceActivityTest, APairingOrAConnectionOfTheViewerIsBusyUntilItEnds) {
  make();
  // Before the launch there is no viewer service yet: not busy.
  EXPECT_FALSE(anyBusy(activity()));
  launch();
  const ServiceActivity a = activity();
  EXPECT_FALSE(anyBusy(a));

  delegate->host().openPairing();
  EXPECT_TRUE(a.pairingBusy());
  delegate->host().closePairing(QStringLiteral("closed"));
  EXPECT_FALSE(a.pairingBusy());

  PairedHost mac;
  mac.id = DeviceIdentity::generate().deviceID();
  mac.publicKey = DeviceIdentity::generate().publicKeyBase64();
  mac.name = "Mac";
  viewerSignaling->setState(SignalingPort::State::connecting());
  delegate->viewer()->connect(mac, 0);
  EXPECT_TRUE(a.viewerConnectingOrConnected());
  // No signaling service answers: the connection ends after its wait.
  time.advance(seconds(60));
  // The ended connection is still there, so having a connection cannot by itself mean busy: the
  // answer has to depend on its phase.
  ASSERT_TRUE(delegate->viewer()->connection());
  ASSERT_EQ(delegate->viewer()->connection()->phase.kind, ViewerService::ConnectionPhase::Kind::ended);
  EXPECT_FALSE(a.viewerConnectingOrConnected()) << "an ended connection holds nothing back";
  delegate->viewer()->disconnect();
  EXPECT_FALSE(a.viewerConnectingOrConnected());

  // The activity made right after the launch is still the one asked. Its answer turns with
  // requestQuit() because the callback reads the delegate anew.
  EXPECT_FALSE(a.quitting());
  delegate->requestQuit();
  EXPECT_TRUE(a.quitting());
}

}  // namespace
}  // namespace qm::app
