#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace qm::desktop {

// Values as desktop entries (menu entries, autostart entries) write them.

// A plain string value: backslash, line breaks and tabs escaped.
QString escapeString(const QString& value);

// The Exec value that starts `argv`: each argument quoted when it holds a
// character the key reserves, "%" doubled, then escaped as a string value
// (so a backslash in a path becomes four). None when an argument holds a
// control character that an entry cannot carry. A program path with "%" is
// started through /usr/bin/env, because GLib's launchers look for the program
// before they turn "%%" back into "%" and would find none.
std::optional<QString> execValue(const QStringList& argv);

}  // namespace qm::desktop
