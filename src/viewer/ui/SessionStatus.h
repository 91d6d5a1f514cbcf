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
  // Whether the buttons show; none keeps them as they are.
  std::optional<bool> buttons;
  // The session has ended: the overlay takes the clicks.
  bool ended = false;
  // Key equivalents go to the host: connected and not interrupted.
  bool captureShortcuts = false;
  // "Reconnect" is among the buttons and Return presses it: ended with a
  // host that is still paired. A forgotten host is not trusted any more, so
  // its window offers "Close" alone.
  bool reconnect = false;

  // `hostPaired`: the connection's host is still in the paired list.
  static SessionStatus of(const std::optional<ViewerService::Connection>& connection, bool captureBlocked,
                          bool linkInterrupted, bool serverUnreachable, bool hostPaired);

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

}  // namespace qm
