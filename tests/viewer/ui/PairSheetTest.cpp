// The pairing-code sheet: which texts enable "Pair", one attempt at a time
// whatever starts it, the waiting line, one sentence per failure, closing on
// success, and closing it while an attempt runs.
#include "ViewerUiFixture.h"

#include "kit/Colors.h"
#include "viewer/ui/PairSheet.h"

#include <QLineEdit>

namespace qm {
namespace {

using Error = ViewerService::PairingError;
using test::child;
using test::click;
using test::labelText;

// Serves both as the typed text and as the code from which acceptance() makes a matching proof.
const QString kCode = "ABCD-EFGH-JKMN";

// message() is static, so the wording is checked here without a service; the sheet tests can then
// concentrate on which sentence appears.
TEST(PairingErrorMessage, OneSentencePerFailure) {
  const std::pair<Error, const char*> cases[] = {
      {Error::invalidCode, "That does not look like a pairing code."},
      {Error::unknownCode, "No computer is showing this code. It may have expired."},
      {Error::rejected, "The computer did not accept this code."},
      {Error::wrongMac, "This code belongs to a different computer."},
      {Error::notConnected, "Not connected to Quillomere. Check your internet connection."},
      {Error::timedOut, "The computer did not answer in time."},
      // Whether the host refused or its answer failed the check is not told apart.
      {Error::badProof, "The computer did not accept this code."},
      {Error::tooManyAttempts, "Too many attempts. Wait a minute and try again."},
      {Error::ownMac, "That code is from this computer. Enter it on another device."},
      {Error::temporaryIdentity,
       "This computer's keys could not be read, so no computer can be added meanwhile: it would not know "
       "this computer after a restart."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(ViewerService::message(error), QString::fromUtf8(text));
}

// Starts with no paired host, so a host found later can only come from the pairing in the test.
struct PairSheetTest : test::ViewerUiFixture {
  void SetUp() override {
    make({});
    ready();
    sheet = std::make_unique<PairSheet>(*viewer);
    sheet->show();
    field = child<QLineEdit>(sheet.get(), "pair-code");
    pairButton = child<QPushButton>(sheet.get(), "pair-button");
  }
  // The sheet refers to the viewer and has to go before it. Tests with loops also call this by
  // hand, followed by SetUp(), to get a new service for each round.
  void TearDown() override {
    sheet.reset();
    settle();
  }
  // Sends real key events, so the sheet reacts as it does to a user. The Backspace is needed for
  // an empty text, for which keyClicks() sends nothing and the old text would stay.
  void type(const QString& text) {
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
  }
  void pressReturn() { QTest::keyClick(field, Qt::Key_Return); }
  // A hidden line counts as no message, whatever text its label still holds.
  QString message() const {
    return test::shown(sheet.get(), "pair-message") ? labelText(sheet.get(), "pair-message") : QString();
  }
  // Counts the requests sent since the last SetUp(), which makes this the measure of how many
  // attempts really started.
  int requests() const { return int(signaling->all<ClientMessage::PairRequest>().size()); }
  // Plays the host's side: the proof covers the host's public key, the viewer's public key and the
  // name, under a key derived from the code. With any other code than the one typed, the viewer's
  // check fails. The code must parse, since the result is dereferenced unchecked.
  ServerMessage::PairAccepted acceptance(const QString& code, const DeviceIdentity& from,
                                         const QString& name) {
    // Deriving the key must use the same number of iterations as the viewer under test, or even
    // the right code would give a wrong proof.
    const QByteArray key = PairingCode::fromTyped(code)->key(test::kTestKeyIterations);
    return {from.deviceID(), from.publicKeyBase64(), name,
            *pairingProof(key, pairAcceptProofFields(from.publicKeyBase64(),
                                                     viewer->identity()->publicKeyBase64(), name))};
  }

  std::unique_ptr<PairSheet> sheet;
  // Both pointers belong to the sheet and dangle once it is deleted, so they are looked up again
  // for each new sheet.
  QLineEdit* field = nullptr;
  QPushButton* pairButton = nullptr;
};

TEST_F(PairSheetTest, PairIsEnabledForEveryFormOfACode) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"ABCD-EFGH-JKMN", true},
      {"abcd-efgh-jkmn", true},
      {"ABCD EFGH JKMN", true},
      {"ABCDEFGHJKMN", true},
      {"ABCD--EFGH JKMN", true},
      // O reads as 0, I and L as 1.
      {"OOOO-IIII-LLLL", true},
      {"ABCD-EFGH-JKM", false},
      {"ABCD-EFGH-JKMNP", false},
      {"ABCD_EFGH_JKMN", false},
      {"ABCD-EFGH-JKMU", false},
  };
  for (const auto& [text, enabled] : cases) {
    type(QString::fromUtf8(text));
    // The model keeps the text exactly as typed; separators and lower case are sorted out only
    // when it is read as a code.
    EXPECT_EQ(sheet->model().code(), QString::fromUtf8(text));
    EXPECT_EQ(pairButton->isEnabled(), enabled) << text;
  }
  EXPECT_EQ(requests(), 0);
}

// Return does not depend on the button being enabled, so the user gets a reason where a disabled
// button would say nothing.
TEST_F(PairSheetTest, ReturnTriesEvenATextThatIsNoCode) {
  type("hello");
  ASSERT_FALSE(pairButton->isEnabled());
  pressReturn();
  EXPECT_EQ(message(), "That does not look like a pairing code.");
  EXPECT_EQ(child<QLabel>(sheet.get(), "pair-message")->palette().color(QPalette::WindowText),
            kit::color::red());
  EXPECT_FALSE(sheet->model().working());
  // The text is refused before anything is sent, so no attempt is left running.
  EXPECT_EQ(requests(), 0);
  EXPECT_TRUE(sheet->isVisible());
}

// Return in the field, the default button and a second Return: one attempt.
TEST_F(PairSheetTest, OneAttemptAtATime) {
  enum class Start { returnKey, button, returnOnButton };
  for (Start start : {Start::returnKey, Start::button, Start::returnOnButton}) {
    SCOPED_TRACE(int(start));
    // A new service and sheet for each way of starting; otherwise the attempt of the round before
    // would still be running and be counted.
    TearDown();
    SetUp();
    type(kCode);
    switch (start) {
      case Start::returnKey:
        pressReturn();
        break;
      case Start::button:
        ASSERT_TRUE(click(sheet.get(), "pair-button"));
        break;
      case Start::returnOnButton:
        pairButton->setFocus();
        QTest::keyClick(pairButton, Qt::Key_Return);
        break;
    }
    // Already true before any event is processed: the attempt counts from its start, not from when
    // its request goes out.
    EXPECT_TRUE(sheet->model().working());
    EXPECT_FALSE(pairButton->isEnabled());
    // Tried at both moments: here while the key is still being derived and nothing is sent, and
    // again after processEvents(), when the request is out.
    pressReturn();
    QTest::mouseClick(pairButton, Qt::LeftButton);
    test::processEvents();
    pressReturn();
    EXPECT_EQ(requests(), 1);
    EXPECT_TRUE(message().isEmpty());
  }
}

TEST_F(PairSheetTest, TheWaitingLineFollowsTheService) {
  EXPECT_FALSE(test::shown(sheet.get(), "pair-waiting"));
  type(kCode);
  pressReturn();
  // The request leaves only after the key is derived, which needs the event loop; the service
  // waits for approval from then on.
  test::processEvents();
  ASSERT_TRUE(viewer->waitingForApproval());
  EXPECT_TRUE(test::shown(sheet.get(), "pair-waiting"));
  EXPECT_EQ(labelText(sheet.get(), "pair-waiting"),
            "Waiting for approval on the computer, or on the device that gave you the code.");
  deliver(ServerMessage::PairRejected{});
  EXPECT_FALSE(test::shown(sheet.get(), "pair-waiting"));
}

// All cases run on one sheet with the code typed once, so each round also proves that the failure
// before left the sheet able to try again.
TEST_F(PairSheetTest, EachFailureShowsItsSentenceAndPairComesBack) {
  const DeviceIdentity stranger = DeviceIdentity::generate();
  struct Case {
    // A function, because each answer has to arrive while its own attempt is running.
    std::function<void()> answer;
    const char* text;
  } cases[] = {
      {[&] { deliver(ServerMessage::Error{"unknown-code"}); },
       "No computer is showing this code. It may have expired."},
      {[&] { deliver(ServerMessage::PairRejected{}); }, "The computer did not accept this code."},
      {[&] { deliver(ServerMessage::Error{"rate-limited:pair"}); },
       "Too many attempts. Wait a minute and try again."},
      {[&] { time.advance(ViewerService::kPairingTimeout); }, "The computer did not answer in time."},
      {[&] { deliver(acceptance("WXYZ-0123-4567", stranger, "Other")); },
       "The computer did not accept this code."},
      {[&] {
         // This setting stays in the service, so the case has to come last. The proof here is
         // valid; the answer is refused only because the host is this computer itself.
         viewer->setOwnHostID(hostIdentity.deviceID());
         deliver(acceptance(kCode, hostIdentity, "Studio"));
       },
       "That code is from this computer. Enter it on another device."},
  };
  type(kCode);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pressReturn();
    test::processEvents();
    ASSERT_TRUE(sheet->model().working());
    c.answer();
    EXPECT_EQ(message(), QString::fromUtf8(c.text));
    EXPECT_FALSE(sheet->model().working());
    EXPECT_TRUE(pairButton->isEnabled());
    EXPECT_EQ(field->text(), kCode) << "the typed text is kept";
    EXPECT_TRUE(sheet->isVisible());
  }
  // Two of the answers were acceptances, and neither may leave a host behind.
  EXPECT_TRUE(viewer->paired().all().isEmpty());

  // Not signed in: the failure is known at once. Of two failures in a row
  // only the last sentence shows.
  signaling->setState(State::connecting());
  // No processEvents() here: the sentence has to be there as soon as Return is handled.
  pressReturn();
  EXPECT_EQ(message(), "Not connected to Quillomere. Check your internet connection.");
  type("nope");
  pressReturn();
  EXPECT_EQ(message(), "That does not look like a pairing code.");
}

TEST_F(PairSheetTest, SuccessClosesTheSheet) {
  // A list instead of a flag, so that finishing twice would show as two entries.
  QList<int> results;
  QObject::connect(sheet.get(), &QDialog::finished, [&](int r) { results << r; });
  type(kCode);
  pressReturn();
  test::processEvents();
  deliver(acceptance(kCode, hostIdentity, "Studio"));
  EXPECT_EQ(results, QList<int>{QDialog::Accepted});
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(viewer->hosts().size(), 1);
  EXPECT_FALSE(sheet->model().working());
}

// Closing the sheet only closes it: the attempt goes on in the service (its
// request goes out even when the key was still being derived), and a host
// that allows the device afterwards is stored and listed.
TEST_F(PairSheetTest, ClosingTheSheetLeavesTheAttemptToTheService) {
  for (bool keySent : {false, true}) {
    for (test::CloseWay way : test::kCloseWays) {
      SCOPED_TRACE(testing::Message() << "sent " << keySent << " way " << int(way));
      TearDown();
      SetUp();
      type(kCode);
      pressReturn();
      // Without this step the sheet closes before the event loop has run, with the request still
      // unsent.
      if (keySent) {
        test::processEvents();
        ASSERT_EQ(requests(), 1);
      }
      test::closeSheet(sheet.get(), way, "pair-cancel", field);
      EXPECT_FALSE(sheet->isVisible());
      sheet.reset();  // as the window deletes it on close
      // Lets the derivation finish with the sheet already gone; in both variants exactly one
      // request must have been sent.
      test::processEvents();
      EXPECT_EQ(requests(), 1);
      EXPECT_TRUE(viewer->waitingForApproval());
      EXPECT_TRUE(viewer->hosts().isEmpty());
      deliver(acceptance(kCode, hostIdentity, "Studio"));
      EXPECT_FALSE(viewer->waitingForApproval());
      ASSERT_EQ(viewer->hosts().size(), 1);
      EXPECT_EQ(viewer->hosts()[0].id, hostIdentity.deviceID());
      // Forgotten again so that nothing stored carries over into the next round's check for an
      // empty list.
      viewer->forget(hostIdentity.deviceID());
    }
  }
}

// The user closes the sheet, opens it again and types the code again; the
// host's user refuses: the new sheet says so.
TEST_F(PairSheetTest, ARefusalAfterTypingTheCodeAgainIsShown) {
  type(kCode);
  pressReturn();
  test::processEvents();
  test::closeSheet(sheet.get(), test::CloseWay::button, "pair-cancel", field);
  sheet = std::make_unique<PairSheet>(*viewer);
  sheet->show();
  // The old pointers went with the first sheet.
  field = child<QLineEdit>(sheet.get(), "pair-code");
  pairButton = child<QPushButton>(sheet.get(), "pair-button");
  // This sheet has started nothing itself, so the line must come from the service's state and not
  // from the sheet's own model.
  EXPECT_TRUE(test::shown(sheet.get(), "pair-waiting")) << "the first attempt still waits";
  type(kCode);
  pressReturn();
  test::processEvents();
  // The second attempt sends its own request although the first was never answered.
  ASSERT_EQ(requests(), 2);
  deliver(ServerMessage::PairRejected{hostIdentity.deviceID()});
  EXPECT_EQ(message(), ViewerService::message(Error::rejected));
  EXPECT_FALSE(sheet->model().working());
  // One refusal settles both requests; if the first still counted as waiting, the line would stay.
  EXPECT_FALSE(test::shown(sheet.get(), "pair-waiting"));
}

}  // namespace
}  // namespace qm
