// Pairing approvals: one question at a time, a decision only when the user
// gave one, 80 seconds without an answer close it silently; and the alert
// that asks it.
#include "FakePresenter.h"
#include "app/ApprovalAlert.h"
#include "app/ApprovalQueue.h"
#include "kit/Alert.h"
#include "support/Screenshot.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using Decisions = std::vector<std::pair<QString, bool>>;

class Approvals : public ::testing::Test {
 protected:
  void ask(const QString& name) {
    queue.present({name, "iOS"}, [this, name](bool allow) { decisions.emplace_back(name, allow); });
  }
  // The question shows on a later turn than the host service's call.
  void turn() { time.advance(Duration::zero()); }

  VirtualTime time;
  FakePresenter presenter;
  app::ApprovalQueue queue{presenter, time};
  Decisions decisions;
};

TEST_F(Approvals, AnAnswerIsReportedOnce) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    Decisions expected;
  };
  const Case cases[] = {
      {"allow", true, {{"Eve", true}}},
      {"don't allow", false, {{"Eve", false}}},
      {"closed without an answer", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decisions.clear();
    presenter.shown.clear();
    ask("Eve");
    EXPECT_TRUE(presenter.shown.empty());
    turn();
    ASSERT_EQ(presenter.shown, std::vector<QString>{"Eve"});
    EXPECT_TRUE(queue.showing());
    presenter.answer(c.answer);
    EXPECT_FALSE(queue.showing());
    EXPECT_EQ(decisions, c.expected);
    // The time limit of an answered question never fires.
    time.advance(100.0);
    EXPECT_EQ(presenter.dismissals, 0);
  }
}

TEST_F(Approvals, EightySecondsWithoutAnAnswerCloseItSilently) {
  ask("Eve");
  turn();
  time.advance(79.9);
  EXPECT_TRUE(presenter.up());
  time.advance(0.1);
  EXPECT_FALSE(presenter.up());
  EXPECT_EQ(presenter.dismissals, 1);
  EXPECT_TRUE(decisions.empty());
  EXPECT_FALSE(queue.showing());
}

TEST_F(Approvals, RequestsWaitTheirTurn) {
  ask("Eve");
  ask("Mallory");
  turn();
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(queue.waiting(), 1u);
  presenter.answer(false);
  // The next one follows once the first has closed, on a later turn.
  EXPECT_EQ(presenter.shown.size(), 1u);
  turn();
  ASSERT_EQ(presenter.shown.size(), 2u);
  EXPECT_EQ(presenter.shown[1], "Mallory");
  // Its own 80 seconds start when it shows.
  time.advance(79.0);
  presenter.answer(true);
  EXPECT_EQ(decisions, (Decisions{{"Eve", false}, {"Mallory", true}}));
}

TEST_F(Approvals, CancelClosesTheQuestionThatIsUpWithoutAnAnswer) {
  queue.cancel();  // nothing up: nothing happens
  EXPECT_EQ(presenter.dismissals, 0);
  ask("Eve");
  turn();
  queue.cancel();
  EXPECT_EQ(presenter.dismissals, 1);
  EXPECT_TRUE(decisions.empty());
  // The host service replaces a waiting request: cancel, then the new one.
  ask("Mallory");
  turn();
  EXPECT_EQ(presenter.shown, (std::vector<QString>{"Eve", "Mallory"}));
}

// The host service's cancel never closes a question that another modal
// window stands above; the question's own limit closes it all the same, and
// the next request shows.
TEST_F(Approvals, BehindAnotherModalWindowOnlyTheLimitClosesTheQuestion) {
  ask("Eve");
  turn();
  presenter.frontmost = false;  // some other modal window stands above it
  queue.cancel();
  EXPECT_EQ(presenter.dismissals, 0);
  EXPECT_TRUE(presenter.up());
  ask("Mallory");
  time.advance(79.9);
  EXPECT_TRUE(presenter.up());
  EXPECT_EQ(presenter.shown.size(), 1u);
  time.advance(0.1);
  EXPECT_EQ(presenter.dismissals, 1);
  EXPECT_TRUE(decisions.empty());
  turn();
  EXPECT_EQ(presenter.shown, (std::vector<QString>{"Eve", "Mallory"}));
  presenter.answer(true);
  EXPECT_EQ(decisions, (Decisions{{"Mallory", true}}));
}

// --- the alert

class ApprovalAlertView : public ::testing::Test {
 protected:
  // Another modal window of the program opens above whatever is up.
  static void openAbove(kit::Alert& other) {
    other.setWindowModality(Qt::ApplicationModal);
    other.addButton("ok", "OK");
    other.open();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeModalWidget() == &other; }));
  }
  std::optional<std::optional<bool>> answer;
  app::ApprovalAlert presenter;
  kit::Alert* show(const QString& name) {
    answer.reset();
    presenter.show(name, [this](std::optional<bool> a) { answer = a; });
    kit::Alert* alert = presenter.alert();
    EXPECT_TRUE(alert && waitUntil([&] { return alert->isVisible(); }));
    return alert;
  }
};

TEST_F(ApprovalAlertView, TextsButtonsAndOrder) {
  kit::Alert* alert = show("Eve's iPhone");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->messageLabel()->text(),
            QString::fromUtf8("Allow “\u2068Eve's iPhone\u2069” to control this computer?"));
  EXPECT_EQ(alert->informativeLabel()->text(),
            "It will be able to see this screen and use the mouse and keyboard whenever this computer is on. "
            "Only allow devices you own. You can remove it later from the Quillomere icon in the tray.");
  QPushButton* deny = alert->button("deny");
  QPushButton* allow = alert->button("allow");
  ASSERT_TRUE(deny && allow);
  EXPECT_EQ(deny->text(), "Don't Allow");
  EXPECT_EQ(allow->text(), "Allow");
  EXPECT_GT(deny->x(), allow->x());  // the first button stands rightmost
  EXPECT_TRUE(deny->isDefault());
  EXPECT_TRUE(alert->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
  EXPECT_TRUE(presenter.isFrontmost());
  saveScreenshot(alert, "app-approval-alert");
  QImage twice(alert->size() * 2, QImage::Format_ARGB32_Premultiplied);
  twice.setDevicePixelRatio(2);
  twice.fill(Qt::transparent);
  alert->render(&twice);
  saveScreenshot(twice, "app-approval-alert@2x");
  presenter.dismiss();
}

TEST_F(ApprovalAlertView, AnswersByIdentity) {
  struct Case {
    const char* name;
    std::function<void(kit::Alert&)> act;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"return", [](kit::Alert& a) { QTest::keyClick(&a, Qt::Key_Return); }, false},
      {"escape", [](kit::Alert& a) { QTest::keyClick(&a, Qt::Key_Escape); }, false},
      {"allow", [](kit::Alert& a) { QTest::mouseClick(a.button("allow"), Qt::LeftButton); }, true},
      {"don't allow", [](kit::Alert& a) { QTest::mouseClick(a.button("deny"), Qt::LeftButton); }, false},
      {"window closed", [](kit::Alert& a) { a.close(); }, false},
      {"dismissed", [this](kit::Alert&) { presenter.dismiss(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QPointer<kit::Alert> alert = show("Eve");
    ASSERT_TRUE(alert);
    c.act(*alert);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.expected);
    EXPECT_FALSE(presenter.alert());
    EXPECT_TRUE(waitUntil([&] { return alert.isNull(); }));
  }
}

TEST_F(ApprovalAlertView, NamesAreShownAsTheyAreNeverAsMarkup) {
  const QString names[] = {"<b>Eve</b>", "\"Bob\" & “Carol”", QString::fromUtf8("Алиса 的 iPad"),
                           "<img src=/etc/passwd>"};
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    kit::Alert* alert = show(name);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(alert->messageLabel()->text().contains(name));
    presenter.dismiss();
  }
}

TEST_F(ApprovalAlertView, CancelDoesNotCloseAnotherModalWindow) {
  kit::Alert* approval = show("Eve");
  ASSERT_TRUE(approval);
  kit::Alert other;
  ASSERT_NO_FATAL_FAILURE(openAbove(other));
  EXPECT_FALSE(presenter.isFrontmost());
  other.dismiss();
  EXPECT_TRUE(waitUntil([&] { return presenter.isFrontmost(); }));
  presenter.dismiss();
}

// Another modal window opened above the alert: the host's cancel leaves both,
// the 80 seconds close the alert (only it) without an answer, and the next
// request's alert shows.
TEST_F(ApprovalAlertView, TheLimitClosesTheAlertBehindAnotherModalWindow) {
  VirtualTime time;
  app::ApprovalQueue queue(presenter, time);
  Decisions decisions;
  for (const char* name : {"Eve", "Mallory"})
    queue.present({name, "iOS"}, [&decisions, name](bool allow) { decisions.emplace_back(name, allow); });
  time.advance(Duration::zero());
  QPointer<kit::Alert> first = presenter.alert();
  ASSERT_TRUE(first);
  kit::Alert other;
  ASSERT_NO_FATAL_FAILURE(openAbove(other));
  queue.cancel();
  EXPECT_TRUE(first && first->isVisible());

  time.advance(app::ApprovalQueue::kTimeLimit);
  EXPECT_TRUE(waitUntil([&] { return first.isNull(); }));
  EXPECT_TRUE(other.isVisible());
  time.advance(Duration::zero());
  kit::Alert* second = presenter.alert();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->messageLabel()->text().contains("Mallory"));
  QTest::mouseClick(second->button("allow"), Qt::LeftButton);
  EXPECT_EQ(decisions, (Decisions{{"Mallory", true}}));
  other.dismiss();
}

}  // namespace
}  // namespace qm::test
