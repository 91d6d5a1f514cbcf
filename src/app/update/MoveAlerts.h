#pragma once

#include "app/update/AppMover.h"

class QWidget;

namespace qm::kit {
class Alert;
}

namespace qm::app {

// The offer to move into the applications folder: answers "move" (the
// default, "Move to Applications") or "later" ("Not Now", also Escape).
kit::Alert* makeMoveOffer(QWidget* parent = nullptr);
// The failure notice, with a single "OK".
kit::Alert* makeMoveFailure(QWidget* parent = nullptr);

// Asks with the two alerts above, each modal until answered.
class AlertMovePrompt : public MovePrompt {
 public:
  bool offerMove() override;
  void showMoveFailure() override;
};

}  // namespace qm::app
