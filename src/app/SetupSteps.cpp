/*
 * Derives what each setup step shows and allows purely from the given facts.
 */
#include "app/SetupSteps.h"

namespace qm::setup {

Steps steps(const Facts& f) {
  Steps s;
  s.done = {f.screen, f.input, f.hasViewers, f.openAtLogin && f.keepAwake};
  s.screenRequest = !f.screen;
  s.screenExplanation = !f.screen && f.screenAsked && !f.screenOpenedNothing;
  // While the permission is missing after a request, either the explanation or the guide shows,
  // never both.
  s.screenGuide = !f.screen && f.screenAsked && f.screenOpenedNothing;
  // A changed system file needs more than a restart of the program.
  s.restartHint = !f.screen && f.restartHint && !f.screenOpenedNothing;
  s.inputRequest = !f.input;
  // Input waits for the screen permission: until then its request shows but is disabled.
  s.inputRequestEnabled = !f.input && f.screen;
  s.inputExplanation = !f.input && f.inputAsked && !f.inputOpenedNothing;
  s.inputGuide = !f.input && f.inputAsked && f.inputOpenedNothing;
  // A paired viewer outranks an open pairing.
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
