#pragma once

#include "viewer/ViewerService.h"

#include <QString>

#include <optional>

namespace qm {

// What the status overlay over the remote screen shows for the viewer
// service's connection and flags, and whether key equivalents go to the host.
struct SessionStatus {
  bool visible = false;
  // The text to show; none keeps the last one (a hidden overlay).
  std::optional<QString> text;
  // Whether "Close" and "Reconnect" show; none keeps them as they are.
  std::optional<bool> buttons;
  // The session has ended: the overlay takes the clicks.
  bool ended = false;
  // Key equivalents go to the host: connected and not interrupted.
  bool captureShortcuts = false;

  static SessionStatus of(const std::optional<ViewerService::Connection>& connection, bool captureBlocked,
                          bool linkInterrupted, bool serverUnreachable);

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

}  // namespace qm
