#pragma once

#include <array>

// What the setup window's four steps show, as a plain function of the
// permissions, the login item, the host's state and what the user has asked
// for: every choice of the window that can be tested without drawing it.
namespace qm::setup {

struct Facts {
  bool screen = false;
  bool input = false;
  // Not in a Wayland session: the first two steps cannot be done there, and
  // asking for permissions would be beside the point.
  bool shareableSession = true;
  // The host's identity is known: a code carries its device id, so none can
  // be shown while the keys wait for a locked keyring, nor for an identity
  // made for this run alone (what is paired with it is lost at the restart).
  bool hasIdentity = true;
  bool openAtLogin = false;
  bool keepAwake = false;
  bool hasViewers = false;
  // The last device allowed waits for its pairing to be stored: it is not
  // told yet, and would be refused if the store never takes it.
  bool pairingUnsaved = false;
  bool pairingOpen = false;
  bool pairingIsInvitation = false;
  bool screenAsked = false;
  bool restartHint = false;
  bool inputAsked = false;
  // The last request opened no window: the file to change is shown instead.
  bool screenOpenedNothing = false;
  bool inputOpenedNothing = false;
};

// The third step: the device just added, the open code, or the button that
// opens one (with what a pairing waits for, or why the last one ended).
enum class DeviceStep { Paired, Code, ShowCode };

struct Steps {
  std::array<bool, 4> done{};
  // Above the steps: the session cannot be shared.
  bool sessionNotice = false;
  // Step 1, shown only while screen access is missing. The explanation
  // speaks of the window that opened; the guide, of the file to change.
  bool screenRequest = false;
  bool screenExplanation = false;
  bool screenGuide = false;
  bool restartHint = false;
  // Step 2, shown only while input access is missing.
  bool inputRequest = false;
  bool inputRequestEnabled = false;
  bool inputExplanation = false;
  bool inputGuide = false;
  // Step 3.
  DeviceStep device = DeviceStep::ShowCode;
  bool showCodeEnabled = false;

  bool operator==(const Steps&) const = default;
};

Steps steps(const Facts& f);

}  // namespace qm::setup
