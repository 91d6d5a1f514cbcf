// scripts/run-app.sh's reading of the settings file: whether a signaling
// address is kept there, which decides whether the script starts the relay.
// Only the script's function runs (the script sourced), nothing is built or
// started.
#include "core/Settings.h"
#include "core/SignalingAddress.h"
#include "support/QtPrinters.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace qm::test {
namespace {

// What kept_address prints for the file at `path`; none when it failed.
std::optional<QString> keptAddress(const QString& path) {
  QProcess bash;
  bash.start("bash",
             {"-c", "source \"$1\" && kept_address \"$2\"", "bash", QStringLiteral(QM_RUN_APP_SCRIPT), path});
  if (!bash.waitForFinished(30000) || bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0) {
    ADD_FAILURE() << bash.readAllStandardError().toStdString();
    return std::nullopt;
  }
  return QString::fromUtf8(bash.readAllStandardOutput()).trimmed();
}

TEST(RunAppScript, AnEmptyOrQuotedEmptyAddressIsNoneAndOnlyTheGeneralSectionCounts) {
  const QString relay = "wss://relay.example.org/v1/ws";
  struct Case {
    const char* what;
    std::optional<QByteArray> file;  // none: no settings file
    QString kept;                    // what the script reads; empty: no address, so it starts the relay
    // The program takes the file as keeping an address (right or wrong).
    bool programKeeps;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}, false},
      {"no such line", "[General]\nlaunchedBefore=true\n", {}, false},
      {"an address", "[General]\nsignalingURL=wss://relay.example.org/v1/ws\n", relay, true},
      {"before any section", "signalingURL=wss://relay.example.org/v1/ws\n", relay, true},
      {"blanks and quotes around it", "[General]\n  signalingURL =  \" wss://relay.example.org/v1/ws \"  \n",
       relay, true},
      {"Windows line ends", "[General]\r\nsignalingURL=wss://relay.example.org/v1/ws\r\n", relay, true},
      {"nothing after =", "[General]\nsignalingURL=\n", {}, false},
      {"blanks after =", "[General]\nsignalingURL=   \n", {}, false},
      {"an empty quoted value", "[General]\nsignalingURL=\"\"\n", {}, false},
      {"blanks in quotes", "[General]\nsignalingURL=\"   \"\n", {}, false},
      {"an empty quoted value, Windows line ends", "[General]\r\nsignalingURL=\"\"\r\n", {}, false},
      // The program reads the two apostrophes as the address, and says that
      // it cannot be used; the script starts the relay for its run.
      {"empty single quotes", "[General]\nsignalingURL=''\n", {}, true},
      {"in another section", "[Window]\nsignalingURL=wss://relay.example.org/v1/ws\n", {}, false},
      {"in another section after the general one",
       "[General]\nlaunchedBefore=true\n[Window]\nsignalingURL=wss://relay.example.org/v1/ws\n",
       {},
       false},
      {"the general section after another one",
       "[Window]\nx=1\n[General]\nsignalingURL=wss://relay.example.org/v1/ws\n", relay, true},
      {"commented out", "[General]\n;signalingURL=wss://relay.example.org/v1/ws\n", {}, false},
      {"another key that ends like it",
       "[General]\noldSignalingURL=wss://relay.example.org/v1/ws\n",
       {},
       false},
      {"the last of two",
       "[General]\nsignalingURL=wss://old.example.org/v1/ws\nsignalingURL=\"\"\n",
       {},
       false},
      // Kept, though the program cannot use it: the program says why.
      {"an address that cannot be used", "[General]\nsignalingURL=ws://relay.home.example:8700/v1/ws\n",
       "ws://relay.home.example:8700/v1/ws", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    const QString path = dir.filePath("org.quillomere.Quillomere.conf");
    if (c.file) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*c.file);
    }
    EXPECT_EQ(keptAddress(path), c.kept);
    const Settings settings(path);
    EXPECT_EQ(SignalingAddress::resolve(settings, {}).source == SignalingAddress::Source::Setting,
              c.programKeeps);
  }
}

}  // namespace
}  // namespace qm::test
