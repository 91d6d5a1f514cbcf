#pragma once

#include "viewer/ViewerService.h"

#include <QList>
#include <QString>

namespace qm {

// One row of the viewer home window: a paired host with the presence it was
// built with. The row's actions act on that status until the next rendering.
struct HostRowModel {
  // What "Connect" does for this row.
  enum class ConnectAction { openSession, explainOffline };

  PairedHost host;
  ViewerService::HostStatus status = ViewerService::HostStatus::checking;

  // "Checking…", "Online" or "Offline".
  QString statusText() const;
  // Connecting is refused only while presence is unknown; an offline host
  // gets the explanation instead.
  bool canConnect() const { return status != ViewerService::HostStatus::checking; }
  // Only a host that is online can hand out a code for another device.
  bool canInvite() const { return status == ViewerService::HostStatus::online; }
  ConnectAction connectAction() const {
    return status == ViewerService::HostStatus::online ? ConnectAction::openSession
                                                       : ConnectAction::explainOffline;
  }

  friend bool operator==(const HostRowModel&, const HostRowModel&) = default;
};

// The rows for the service's current hosts, in their order (this computer's
// own host is never among them).
QList<HostRowModel> hostRows(const ViewerService& viewer);

// What the window shows in place of the list while the viewer's keys are
// not known: an empty list then says nothing about the paired computers, and
// no pairing can start without the identity. `action` is the button's text
// (empty: no button, where nothing the window could do would help); it asks
// the key store to unlock or make the keyring.
struct KeysNotice {
  QString title;
  QString description;
  QString action;
  friend bool operator==(const KeysNotice&, const KeysNotice&) = default;
};
// None once the identity is known.
std::optional<KeysNotice> keysNotice(const ViewerService& viewer);

// The line above the list when the stored list of computers could not be
// read (no action); none while it could, or where identityNotice says it.
std::optional<KeysNotice> pairedListNotice(const ViewerService& viewer);
// The box above the list while a change to the computers (forgetting one,
// pairing with one) is not saved yet, as the key store turned it down so
// far: which, and why, with the keyring's own unlock or create action where
// that would help; none otherwise.
std::optional<KeysNotice> unsavedNotice(const ViewerService& viewer);
// The line above the list when the viewer runs with a temporary identity
// (no action): it says why no computer can be added, and a list that failed
// with it; none otherwise.
std::optional<KeysNotice> identityNotice(const ViewerService& viewer);

// Whether the window offers pairing: once the identity is known, and not
// with a temporary one, which a host paired now would not know after a
// restart (identityNotice says so).
bool pairingOffered(const ViewerService& viewer);

}  // namespace qm
