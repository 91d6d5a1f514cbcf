/*
 * Turns the viewer service's current state into the rows and notices of the home view. The free
 * functions only read the service and keep nothing between calls, so a caller must ask again after
 * a change. A notice function returns nullopt when it has nothing to say. Without an identity
 * keysNotice speaks, with a temporary one identityNotice does, and a failure that hit both the
 * keys and the list is told by identityNotice alone. A notice is a title, a body and an action
 * text, which is empty where the user has nothing to press.
 */
#include "viewer/ui/ViewerHomeModel.h"

#include "kit/UntrustedText.h"

#include <QCoreApplication>

namespace qm {

// The translation context is named by hand and is the same throughout these functions; a text
// moved to another context would no longer find its translation.
QString HostRowModel::statusText() const {
  switch (status) {
    case ViewerService::HostStatus::checking:
      return QCoreApplication::translate("ViewerHomeView", "Checking…");
    case ViewerService::HostStatus::online:
      return QCoreApplication::translate("ViewerHomeView", "Online");
    case ViewerService::HostStatus::offline:
      return QCoreApplication::translate("ViewerHomeView", "Offline");
  }
  // A value without a case above gives an empty text.
  return {};
}

std::optional<KeysNotice> keysNotice(const ViewerService& viewer) {
  if (viewer.identity()) return std::nullopt;
  const auto tr = [](const char* text) { return QCoreApplication::translate("ViewerHomeView", text); };
  // A service without a key store counts as still loading, so it ends in the waiting notice below.
  switch (viewer.keyStore() ? viewer.keyStore()->state() : KeyStoreState::Loading) {
    case KeyStoreState::Locked:
      return KeysNotice{
          tr("The keyring is locked"),
          tr("Quillomere keeps its keys in the desktop's keyring. Your computers are listed once "
             "someone unlocks it with its password."),
          tr("Unlock Keyring…")};
    case KeyStoreState::NoKeyring:
      return KeysNotice{
          tr("No keyring yet"),
          tr("Quillomere keeps its keys in the desktop's keyring, which has not been created yet. "
             "Create it with a password to pair with your computers."),
          tr("Create Keyring…")};
    case KeyStoreState::KeyringAtNextLogin:
      return KeysNotice{tr("Log out and in again"),
                        tr("The desktop's keyring was made at this login and is available to Quillomere "
                           "only after you log out and log in again. Then pair with your computers."),
                        {}};
    // These states share the waiting text as long as there is no identity: a store that is Ready
    // while the identity is still missing shows it too.
    case KeyStoreState::Loading:
    case KeyStoreState::Ready:
    case KeyStoreState::Failed:
      break;
  }
  return KeysNotice{
      tr("Waiting for the keyring…"), tr("Your computers are listed once the keys are read."), {}};
}

std::optional<KeysNotice> identityNotice(const ViewerService& viewer) {
  if (!viewer.identityTemporary()) return std::nullopt;
  const auto tr = [](const char* text) { return QCoreApplication::translate("ViewerHomeView", text); };
  // The list that failed the same way is said here too: one box, which
  // leaves the window room for the rest.
  if (viewer.pairedListFault() == PairedListFault::Unavailable)
    return KeysNotice{tr("Cannot read this computer's keys"),
                      tr("This computer's keys and the saved list of your computers could not be read, so "
                         "it uses a temporary identity that your computers do not know, and the computers "
                         "paired earlier are not listed. No computer can be added meanwhile: it would not "
                         "know this computer after a restart. Open Quillomere again to try once more."),
                      {}};
  // Reached with the list intact or set aside. A list set aside is not mentioned here;
  // pairedListNotice then adds its own notice beside this one.
  return KeysNotice{tr("Cannot read this computer's keys"),
                    tr("This computer's keys could not be read, so it uses a temporary identity that your "
                       "computers do not know. No computer can be added meanwhile: it would not know this "
                       "computer after a restart. Open Quillomere again to try once more."),
                    {}};
}

// Matches the notices: no pairing while keysNotice speaks for a missing identity, nor while
// identityNotice says that no computer can be added.
bool pairingOffered(const ViewerService& viewer) {
  return viewer.identity() && !viewer.identityTemporary();
}

// The first test must stay the counterpart of the one in identityNotice. If only one of them
// changes, the same failure is told twice or not at all.
std::optional<KeysNotice> pairedListNotice(const ViewerService& viewer) {
  const auto tr = [](const char* text) { return QCoreApplication::translate("ViewerHomeView", text); };
  // Said with the identity (identityNotice).
  if (viewer.pairedListFault() == PairedListFault::Unavailable && viewer.identityTemporary())
    return std::nullopt;
  switch (viewer.pairedListFault()) {
    case PairedListFault::SetAside:
      return KeysNotice{tr("Your computers could not be read"),
                        tr("The saved list of your computers is damaged. Quillomere kept a copy of it and "
                           "started a new list: pair your computers again."),
                        {}};
    case PairedListFault::Unavailable:
      // Only reached when the identity is not temporary, so this text, unlike identityNotice's,
      // can speak of computers paired now.
      return KeysNotice{tr("Your computers could not be read"),
                        tr("The saved list of your computers could not be read, so the computers paired "
                           "earlier are not listed. Computers paired now are not saved either. Open "
                           "Quillomere again to try once more."),
                        {}};
    case PairedListFault::None:
      break;
  }
  return std::nullopt;
}

std::optional<KeysNotice> unsavedNotice(const ViewerService& viewer) {
  const UnsavedChanges& unsaved = viewer.unsavedChanges();
  if (unsaved.isEmpty()) return std::nullopt;
  const auto tr = [](const char* text) { return QCoreApplication::translate("ViewerHomeView", text); };
  auto what = [&](const PairedChange& change) {
    const QString name = kit::isolatedName(change.name);
    return change.kind == PairedChange::Kind::Forgotten ? tr("forgetting “%1”").arg(name)
                                                        : tr("pairing with “%1”").arg(name);
  };
  // One or two changes are named, more are only counted: forgetting A and pairing with B gives
  // "forgetting “A” and pairing with “B”", while a third change makes it "3 changes to your
  // computers". The two texts go into one arg() call, which fills both places in a single pass;
  // with chained calls a name containing "%2" would itself be filled in.
  const qsizetype count = unsaved.changes.size();
  const QString which = count == 1   ? what(unsaved.changes[0])
                        : count == 2 ? tr("%1 and %2").arg(what(unsaved.changes[0]), what(unsaved.changes[1]))
                                     : tr("%1 changes to your computers").arg(count);
  // Forgetting and pairing have different consequences until the save, so the body gets a sentence
  // for each kind present, and both when the changes are mixed.
  auto any = [&](PairedChange::Kind kind) {
    return std::any_of(unsaved.changes.cbegin(), unsaved.changes.cend(),
                       [&](const PairedChange& c) { return c.kind == kind; });
  };
  QStringList body{unsaved.reason(), count == 1 ? tr("Quillomere saves the change as soon as it can.")
                                                : tr("Quillomere saves the changes as soon as it can.")};
  if (any(PairedChange::Kind::Forgotten))
    body << tr("Until then a forgotten computer stays forgotten, even after Quillomere is opened again.");
  if (any(PairedChange::Kind::Paired)) body << tr("If Quillomere quits before then, pair again.");
  // Here a missing store counts as Ready, not Loading as in keysNotice; the state only picks the
  // action, and both would leave it empty.
  const KeyStoreState keys = viewer.keyStore() ? viewer.keyStore()->state() : KeyStoreState::Ready;
  const QString action = keys == KeyStoreState::Locked      ? tr("Unlock Keyring…")
                         : keys == KeyStoreState::NoKeyring ? tr("Create Keyring…")
                                                            : QString();
  return KeysNotice{tr("Not saved yet: %1").arg(which), body.join(QLatin1Char(' ')), action};
}

// Rows keep the order of the service's list, and no hosts give an empty list. The status is looked
// up by host id at the time of the call.
QList<HostRowModel> hostRows(const ViewerService& viewer) {
  QList<HostRowModel> rows;
  for (const PairedHost& host : viewer.hosts()) rows.append(HostRowModel{host, viewer.status(host.id)});
  return rows;
}

}  // namespace qm
