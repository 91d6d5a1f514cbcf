/*
 * Turns a link sample, the host's displays and the body font into the plain values the session
 * panel shows, without touching widgets or keeping state.
 */
#include "viewer/ui/SessionPanelModel.h"

#include "viewer/ui/LinkSummary.h"

#include <QCoreApplication>
#include <QFontInfo>

namespace qm::panel {

QString badgeText(const LinkStats& stats) {
  const QString summary = linkSummary(stats);
  return summary.isEmpty() ? QCoreApplication::translate("SessionPanel", "Connecting\u2026") : summary;
}

QList<DisplayRow> displayRows(const QList<DisplayDescriptor>& displays,
                              const std::optional<quint32>& current) {
  QList<DisplayRow> rows;
  if (displays.size() < 2) return rows;
  // Without a `current` the && stops before it is dereferenced, and no row is marked.
  for (const DisplayDescriptor& d : displays) rows.append({d.id, d.name, current && *current == d.id});
  return rows;
}

bool isLargeText(const QFont& body) {
  return QFontInfo(body).pixelSize() >= kLargeTextPixels;
}

}  // namespace qm::panel
