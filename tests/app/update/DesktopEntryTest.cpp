#include "app/update/DesktopEntry.h"

#include "support/QtPrinters.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace qm::app {
namespace {

// The menu entry writes its program as the autostart entry does (both share
// the Exec rules, whose own table lives with the autostart entry): a folder
// whose path holds "%" is started through env, and one that an entry cannot
// carry gives no entry at all rather than a broken one.
TEST(DesktopEntry, ExecStartsTheFolderProgramWhateverItsPathHolds) {
  const std::pair<QString, std::optional<QString>> cases[] = {
      {"/home/u/Applications/Quillomere/quillomere", "Exec=/home/u/Applications/Quillomere/quillomere --viewer"},
      {"/home/u/My Apps/quillomere", "Exec=\"/home/u/My Apps/quillomere\" --viewer"},
      {"/opt/$HOME/quillomere", "Exec=\"/opt/\\\\$HOME/quillomere\" --viewer"},
      {"/opt/100%/quillomere", "Exec=/usr/bin/env /opt/100%%/quillomere --viewer"},
      {"/opt/bell\x07/quillomere", std::nullopt},
  };
  for (const auto& [program, exec] : cases) {
    SCOPED_TRACE(program.toStdString());
    const AppFolder folder{"/opt/x", program, "0.2.0"};
    const auto entry = desktop::entryFor("[Desktop Entry]\nExec=quillomere --viewer\n", folder, "");
    ASSERT_EQ(entry.has_value(), exec.has_value());
    if (exec) EXPECT_EQ(entry->split(u'\n').value(1), *exec);
  }
}

TEST(DesktopEntry, TheShippedEntryIsPointedIntoTheFolder) {
  const AppFolder folder{"/home/u/Apps/Quill mere", "/home/u/Apps/Quill mere/quillomere", "0.2.0"};
  const QString shipped =
      "# comment\n[Desktop Entry]\nType=Application\nName=Quillomere\nExec=quillomere --login %U\n"
      "TryExec=quillomere\nIcon=quillomere\nActions=viewer;\n\n[Desktop Action viewer]\nName=Viewer\n"
      "Exec=quillomere --viewer\n";
  EXPECT_EQ(desktop::entryFor(shipped, folder, "/home/u/Apps/Quill mere/org.quillomere.Quillomere.svg"),
            "# comment\n[Desktop Entry]\nType=Application\nName=Quillomere\n"
            "Exec=\"/home/u/Apps/Quill mere/quillomere\" --login %U\n"
            "TryExec=/home/u/Apps/Quill mere/quillomere\nIcon=/home/u/Apps/Quill "
            "mere/org.quillomere.Quillomere.svg\n"
            "Actions=viewer;\n\n[Desktop Action viewer]\nName=Viewer\n"
            "Exec=\"/home/u/Apps/Quill mere/quillomere\" --viewer\n");

  // No shipped entry (or none with a main group): a minimal one, and the
  // icon key stays away when there is no icon.
  for (const QString& broken : {QString(), QString("Name=x\n")}) {
    EXPECT_EQ(desktop::entryFor(broken, folder, ""),
              "[Desktop Entry]\nType=Application\nName=Quillomere\nTerminal=false\n"
              "Exec=\"/home/u/Apps/Quill mere/quillomere\"\n");
  }
}

}  // namespace
}  // namespace qm::app
