#include "viewer/ui/ViewerHomeModel.h"

#include <QCoreApplication>

namespace qm {

QString HostRowModel::statusText() const {
  switch (status) {
    case ViewerService::HostStatus::checking:
      return QCoreApplication::translate("ViewerHomeView", "Checking…");
    case ViewerService::HostStatus::online:
      return QCoreApplication::translate("ViewerHomeView", "Online");
    case ViewerService::HostStatus::offline:
      return QCoreApplication::translate("ViewerHomeView", "Offline");
  }
  return {};
}

std::optional<KeysNotice> keysNotice(const ViewerService& viewer) {
  if (viewer.identity()) return std::nullopt;
  const auto tr = [](const char* text) { return QCoreApplication::translate("ViewerHomeView", text); };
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
    case KeyStoreState::Loading:
    case KeyStoreState::Ready:
    case KeyStoreState::Failed:
      break;
  }
  return KeysNotice{
      tr("Waiting for the keyring…"), tr("Your computers are listed once the keys are read."), {}};
}

std::optional<KeysNotice> pairedListNotice(const ViewerService& viewer) {
  const auto tr = [](const char* text) { return QCoreApplication::translate("ViewerHomeView", text); };
  switch (viewer.pairedListFault()) {
    case PairedListFault::SetAside:
      return KeysNotice{tr("Your computers could not be read"),
                        tr("The saved list of your computers is damaged. Quillomere kept a copy of it and "
                           "started a new list: pair your computers again."),
                        {}};
    case PairedListFault::Unavailable:
      return KeysNotice{tr("Your computers could not be read"),
                        tr("The keyring did not answer, so the computers paired earlier are not listed. "
                           "Computers paired now are not saved either. Open Quillomere again to try once "
                           "more."),
                        {}};
    case PairedListFault::None:
      break;
  }
  return std::nullopt;
}

QList<HostRowModel> hostRows(const ViewerService& viewer) {
  QList<HostRowModel> rows;
  for (const PairedHost& host : viewer.hosts()) rows.append(HostRowModel{host, viewer.status(host.id)});
  return rows;
}

}  // namespace qm
