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

QList<HostRowModel> hostRows(const ViewerService& viewer) {
  QList<HostRowModel> rows;
  for (const PairedHost& host : viewer.hosts()) rows.append(HostRowModel{host, viewer.status(host.id)});
  return rows;
}

}  // namespace qm
