#pragma once

#include "app/update/UpdateGate.h"

#include <functional>

namespace qm {
class HostService;
class ViewerService;
}  // namespace qm

namespace qm::app {

// The gate's questions answered by the two role services and the quit path.
// The viewer service is made by the launch, so it is looked up each time
// (null: none yet).
class ServiceActivity : public UpdateActivity {
 public:
  ServiceActivity(const HostService& host, std::function<const ViewerService*()> viewer,
                  std::function<bool()> quitting);

  bool hostHasActiveViewer() const override;
  bool viewerConnectingOrConnected() const override;
  bool pairingBusy() const override;
  bool quitting() const override;

 private:
  const HostService& host_;
  std::function<const ViewerService*()> viewer_;
  std::function<bool()> quitting_;
};

}  // namespace qm::app
