#pragma once

#include "app/update/AppFolder.h"

#include <QString>

#include <optional>

namespace qm::app {

// The entry that lists the program in the desktop's applications menu,
// written into the user's applications folder with absolute paths into the
// application folder, so that the menu starts the copy that lives there.
namespace desktop {

// `templateText` (an entry as shipped in the folder; empty = a minimal one)
// with its Exec, TryExec and Icon keys pointing into `folder`. Arguments after
// the program in the template's Exec are kept. None when the program's path
// holds a character that an entry cannot carry.
std::optional<QString> entryFor(const QString& templateText, const AppFolder& folder, const QString& iconPath);

// "<user's applications folder>/<application id>.desktop".
QString userEntryPath();

// Writes the user's entry for `folder` from the folder's own entry and icon;
// false with the reason in `error` when it could not be written.
bool install(const AppFolder& folder, QString* error);

}  // namespace desktop
}  // namespace qm::app
