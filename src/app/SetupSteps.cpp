#include "app/SetupSteps.h"

namespace qm::setup {

Steps steps(const Facts& f) {
  Steps s;
  s.done = {f.screen, f.input, f.hasViewers, f.openAtLogin && f.keepAwake};
  s.screenRequest = !f.screen;
  s.screenExplanation = !f.screen && f.screenAsked;
  s.restartHint = !f.screen && f.restartHint;
  s.inputRequest = !f.input;
  s.inputRequestEnabled = !f.input && f.screen;
  s.inputExplanation = !f.input && f.inputAsked;
  if (f.hasViewers)
    s.device = DeviceStep::Paired;
  else if (f.pairingOpen && !f.pairingIsInvitation)
    s.device = DeviceStep::Code;
  else
    s.device = DeviceStep::ShowCode;
  s.showCodeEnabled = f.screen && f.input;
  return s;
}

}  // namespace qm::setup
