#pragma once

#include <QString>

namespace qm::kit {

// Names chosen by other devices (requesters, viewers, hosts, inviters) in the
// form in which they may be shown: control characters and bidirectional
// formatting characters dropped, the rest wrapped as one isolated run
// (U+2068 ... U+2069), so that a name can neither pose as several lines nor
// reorder the text around it. Show the result as plain text only
// (Qt::PlainText): labels and message boxes otherwise render markup.
QString isolatedName(const QString& untrusted);

// The same without the isolating marks, for places that cannot show them
// (window titles of some window managers, the tray tooltip).
QString cleanName(const QString& untrusted);

// cleanName() for QWidget::setWindowTitle(), which reads "[*]" as the place
// of the unsaved-changes mark: every "[*]" of the name is doubled, Qt's
// escape for a literal one, so the title shows the name as it is.
QString windowTitleName(const QString& untrusted);

}  // namespace qm::kit
