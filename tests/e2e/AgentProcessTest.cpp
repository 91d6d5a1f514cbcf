// How a program of an end-to-end test ended, as the harness judges it: an end
// the test did not mean (a crash, a failure, a hang at quit) fails the case.
#include "AgentProcess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qm::e2e {
namespace {

using Stop = Ending::Stop;

TEST(ProgramEnding, OnlyAnEndTheTestMeantOrAGoodExitIsNoFault) {
  struct Case {
    Ending ending;
    const char* fault;  // empty: none
  };
  const Case cases[] = {
      {{false, 0, Stop::ByItself}, ""},
      {{false, 1, Stop::ByItself}, "exited with code 1"},
      {{false, 66, Stop::ByItself}, "exited with code 66"},
      {{true, SIGSEGV, Stop::ByItself}, "ended by signal 11 (Segmentation fault)"},
      {{true, SIGABRT, Stop::ByItself}, "ended by signal 6 (Aborted)"},
      {{true, SIGTERM, Stop::ByItself}, "ended by signal 15 (Terminated)"},
      {{true, SIGKILL, Stop::Killed}, ""},
      // Killed on purpose while it was failing all the same: what the test meant.
      {{false, 1, Stop::Killed}, ""},
      {{true, SIGKILL, Stop::GaveUp}, "did not end when asked to quit and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ending.crashed << ' ' << c.ending.code << ' ' << int(c.ending.stop));
    EXPECT_EQ(endingFault(c.ending).toStdString(), c.fault);
  }
}

// Real programs asked to quit (stdin closes) or killed by the test.
TEST(ProgramEnding, TheHarnessSeesHowAProgramEnded) {
  struct Case {
    const char* script;
    bool kill;  // the test kills it instead of asking it to quit
    const char* fault;  // empty: none
  };
  const Case cases[] = {
      {"cat >/dev/null", false, ""},
      {"cat >/dev/null; echo 'tearing down' >&2; exit 3", false, "exited with code 3"},
      {"cat >/dev/null; echo 'tearing down' >&2; kill -SEGV $$", false, "ended by signal 11 (Segmentation fault)"},
      {"cat >/dev/null; echo 'tearing down' >&2; kill -ABRT $$", false, "ended by signal 6 (Aborted)"},
      {"echo up; cat >/dev/null", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // No core files from the signals.
    AgentProcess p("peer", "sh", {"-c", QStringLiteral("ulimit -c 0; ") + c.script}, QProcessEnvironment::systemEnvironment());
    ASSERT_TRUE(p.started());
    EXPECT_FALSE(p.ending());
    EXPECT_TRUE(p.fault().isEmpty()) << "while it runs";
    if (c.kill) {
      ASSERT_TRUE(p.waitLine("up"));
      p.kill();
    } else {
      ASSERT_TRUE(p.quit(AgentProcess::kWaitMs));
    }
    ASSERT_TRUE(p.ending());
    EXPECT_EQ(endingFault(*p.ending()).toStdString(), c.fault);
    const QString fault = p.fault();
    if (*c.fault == 0) {
      EXPECT_TRUE(fault.isEmpty()) << fault.toStdString();
      continue;
    }
    // Its name, how it ended, and its stderr's end.
    EXPECT_TRUE(fault.startsWith(QStringLiteral("peer %1\n").arg(c.fault))) << fault.toStdString();
    EXPECT_TRUE(fault.endsWith("tearing down\n")) << fault.toStdString();
  }
}

TEST(ProgramEnding, AProgramThatDoesNotQuitWhenAskedIsAFault) {
  // It never reads stdin, nor ends by itself.
  AgentProcess p("peer", "sleep", {"1000"}, QProcessEnvironment::systemEnvironment());
  ASSERT_TRUE(p.started());
  EXPECT_FALSE(p.quit(100));
  ASSERT_TRUE(p.ending());
  EXPECT_EQ(p.ending()->stop, Stop::GaveUp);
  EXPECT_TRUE(p.fault().startsWith("peer did not end when asked to quit and was killed\n")) << p.fault().toStdString();
}

}  // namespace
}  // namespace qm::e2e
