#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

namespace qm::app {

// The tray icon's look. Tray slots are square, so the state shows as two
// square icons: the display symbol while nobody controls this computer, and
// radio waves on the accent colour while a viewer does; the viewer's name is
// in the tooltip, which is also what tray hosts read out.

// A device name as the icon's text shows it: names of 25 or more characters
// (user-perceived characters, so never inside one) become their first 23 and
// "…"; shorter names are shown whole.
QString shortenedName(const QString& name);

// "NAME is controlling this computer", for the name shortened and cleaned of
// control and bidirectional formatting characters.
QString controllingText(const QString& name);

// The tooltip: the program's name alone, or with the controlling viewer on a
// second line. The first line never looks like markup, which keeps the whole
// tooltip plain text wherever it is shown.
QString trayToolTip(const std::optional<QString>& activeViewer);

// The icon at `size` × `size` device pixels. `accent` fills the active icon.
QImage trayIconImage(bool active, int size, const QColor& accent);
// Both forms at the usual tray sizes.
QIcon trayIcon(bool active, const QColor& accent);

}  // namespace qm::app
