/*
 * Answers whether something is under way by asking the host service, the viewer service and the
 * quit callback afresh on each call, keeping no copy of their state.
 */
#include "app/update/ServiceActivity.h"

#include "host/HostService.h"
#include "viewer/ViewerService.h"

namespace qm::app {

ServiceActivity::ServiceActivity(const HostService& host, std::function<const ViewerService*()> viewer,
                                 std::function<bool()> quitting)
    : host_(host), viewer_(std::move(viewer)), quitting_(std::move(quitting)) {}

bool ServiceActivity::hostHasActiveViewer() const {
  return host_.active().has_value();
}

bool ServiceActivity::viewerConnectingOrConnected() const {
  // Both a missing callback and a service not yet created mean no connection.
  const ViewerService* viewer = viewer_ ? viewer_() : nullptr;
  if (!viewer || !viewer->connection()) return false;
  // A connection may still be held after it has ended, so its phase decides.
  return viewer->connection()->phase.kind != ViewerService::ConnectionPhase::Kind::ended;
}

bool ServiceActivity::pairingBusy() const {
  return host_.isPairingBusy();
}

bool ServiceActivity::quitting() const {
  return quitting_ && quitting_();
}

}  // namespace qm::app
