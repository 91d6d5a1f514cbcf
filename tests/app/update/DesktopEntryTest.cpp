#include "app/update/DesktopEntry.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscapedInBothLayers) {
  const std::pair<QString, QString> cases[] = {
      {"/home/u/Applications/Quillomere/quillomere", "/home/u/Applications/Quillomere/quillomere"},
      {"/home/u/My Apps/quillomere", "\"/home/u/My Apps/quillomere\""},
      {"/opt/a;b", "\"/opt/a;b\""},
      {"/opt/it's", "\"/opt/it's\""},
      // Inside quotes " ` $ \ take a backslash; the string layer doubles every backslash.
      {"/opt/\"q\"", "\"/opt/\\\\\"q\\\\\"\""},
      {"/opt/$HOME", "\"/opt/\\\\$HOME\""},
      {"/opt/`id`", "\"/opt/\\\\`id\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%", "/opt/100%%"},
      {"/opt/line\nbreak", "\"/opt/line\\nbreak\""},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(desktop::execArgument(path), expected) << path.toStdString();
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
