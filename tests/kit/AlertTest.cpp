/*
 * Checks that an alert answers with the identity of a button, at most once, and shows its texts as
 * plain text. The tests share question(), which makes "deny" both the default and the escape
 * button. They drive it by mouse, by key or by closing it, and compare the answered signal with
 * what answer() keeps. An alert that is dismissed gives no answer at all.
 */
#include "kit/Alert.h"

#include "support/Screenshot.h"
#include "support/Wait.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::kit {
namespace {

// An alert laid out like a question with a careful default.
std::unique_ptr<Alert> question() {
  auto alert = std::make_unique<Alert>();
  alert->setMessageText("Allow <b>Eve</b> to control this computer?");
  alert->setInformativeText("It can see the screen.\n<i>second line</i>");
  alert->addButton("deny", "Don't Allow");
  alert->addButton("allow", "Allow");
  alert->setDefaultButton("deny");
  alert->setEscapeButton("deny");
  return alert;
}

// One way to end the alert and the button identity it must give. Return arrives at "deny" as the
// default button, Escape and closing the window as the escape button.
struct AnswerCase {
  const char* how;
  std::function<void(Alert&)> act;
  QString expected;
};

TEST(Alert, AnswersAreTheIdentityOfTheButtonNotItsPlace) {
  const AnswerCase cases[] = {
      {"click allow", [](Alert& a) { QTest::mouseClick(a.button("allow"), Qt::LeftButton); }, "allow"},
      {"click deny", [](Alert& a) { QTest::mouseClick(a.button("deny"), Qt::LeftButton); }, "deny"},
      {"return", [](Alert& a) { QTest::keyClick(&a, Qt::Key_Return); }, "deny"},
      {"escape", [](Alert& a) { QTest::keyClick(&a, Qt::Key_Escape); }, "deny"},
      {"window closed", [](Alert& a) { a.close(); }, "deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto alert = question();
    // Listens before the alert opens, so no answer can be missed and the count covers its whole
    // life.
    QSignalSpy answered(alert.get(), &Alert::answered);
    alert->open();
    ASSERT_TRUE(test::waitUntil([&] { return alert->isVisible(); }));
    c.act(*alert);
    ASSERT_EQ(answered.count(), 1);
    EXPECT_EQ(answered[0][0].toString(), c.expected);
    EXPECT_EQ(alert->answer(), c.expected);
    EXPECT_FALSE(alert->isVisible());
    // Nothing afterwards answers a second time.
    alert->close();
    alert->reject();
    EXPECT_EQ(answered.count(), 1);
  }
}

TEST(Alert, FirstButtonStandsRightmostAndTextsArePlain) {
  auto alert = question();
  alert->show();
  ASSERT_TRUE(test::waitUntil([&] { return alert->isVisible(); }));
  // "deny" was added first and has the larger x, so the order on screen runs from right to left.
  EXPECT_GT(alert->button("deny")->x(), alert->button("allow")->x());
  EXPECT_TRUE(alert->button("deny")->isDefault());
  EXPECT_FALSE(alert->button("allow")->isDefault());
  EXPECT_EQ(alert->messageLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(alert->informativeLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(alert->messageLabel()->text(), "Allow <b>Eve</b> to control this computer?");
  EXPECT_EQ(alert->windowTitle(), "Quillomere");
  test::saveScreenshot(alert.get(), "kit-alert");
}

TEST(Alert, DismissClosesWithoutAnAnswer) {
  auto alert = question();
  QSignalSpy answered(alert.get(), &Alert::answered);
  alert->open();
  alert->dismiss();
  EXPECT_FALSE(alert->isVisible());
  EXPECT_EQ(alert->answer(), "");
  // Return would answer "deny" on an open alert. After the dismissal it must not bring a late
  // answer.
  QTest::keyClick(alert.get(), Qt::Key_Return);
  EXPECT_EQ(answered.count(), 0);
}

}  // namespace
}  // namespace qm::kit
