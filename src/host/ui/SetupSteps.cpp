#include "host/ui/SetupSteps.h"

namespace qm::setup {

Steps steps(const Facts& f) {
  Steps s;
  const bool screen = f.screen && f.shareableSession;
  const bool input = f.input && f.shareableSession;
  // A device whose pairing may still be refused is not added yet.
  const bool paired = f.hasViewers && !f.pairingUnsaved;
  s.done = {screen, input, paired, f.openAtLogin && f.keepAwake};
  s.sessionNotice = !f.shareableSession;
  s.screenRequest = !f.screen && f.shareableSession;
  s.screenExplanation = s.screenRequest && f.screenAsked && !f.screenOpenedNothing;
  s.screenGuide = s.screenRequest && f.screenAsked && f.screenOpenedNothing;
  // A changed system file needs more than a restart of the program.
  s.restartHint = s.screenRequest && f.restartHint && !f.screenOpenedNothing;
  s.inputRequest = !f.input && f.shareableSession;
  s.inputRequestEnabled = s.inputRequest && f.screen;
  s.inputExplanation = s.inputRequest && f.inputAsked && !f.inputOpenedNothing;
  s.inputGuide = s.inputRequest && f.inputAsked && f.inputOpenedNothing;
  if (paired)
    s.device = DeviceStep::Paired;
  else if (f.pairingOpen && !f.pairingIsInvitation)
    s.device = DeviceStep::Code;
  else
    s.device = DeviceStep::ShowCode;
  s.showCodeEnabled = f.screen && f.input && f.hasIdentity;
  return s;
}

}  // namespace qm::setup
