// The invitation sheet: what it shows for each state of the invitation, the
// countdown, starting on appearing, answering, and ending it exactly once.
#include "ViewerUiFixture.h"

#include "kit/QRCodeView.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"
#include "viewer/ui/InviteView.h"

#include <QProcess>
#include <QStandardPaths>

namespace qm {
namespace {

using Body = invite_view::Body;
using Invite = ViewerService::Invite;
using Status = Invite::Status;
using test::child;
using test::click;
using test::labelText;

// Time left is rounded to the nearest second and never goes below zero: 179.6 becomes 180 and
// "3:00", 179.4 becomes 179 and "2:59". Minutes are neither padded nor turned into hours, so 600 s
// reads "10:00".
TEST(InviteViewModel, Countdown) {
  const qint64 now = 1'700'000'000'000;
  const std::pair<double, const char*> cases[] = {
      {180, "3:00"}, {179.6, "3:00"}, {179.4, "2:59"}, {59.5, "1:00"}, {7, "0:07"},
      {0.5, "0:01"}, {0.4, "0:00"},   {0, "0:00"},     {-5, "0:00"},   {600, "10:00"},
  };
  // The cast cuts to whole milliseconds. 59.5 and 0.5 are exact in binary, so those two cases sit
  // right on the rounding boundary, at 59500 and 500 ms.
  for (const auto& [left, text] : cases)
    EXPECT_EQ(invite_view::countdown(now, now + qint64(left * 1000)), QString(text)) << left;
}

TEST(InviteViewModel, BodyAndButtonPerState) {
  const PairedHost studio{"studio", "pub", "Studio", {}};
  // Builds an invitation for the studio host with only the status, code and ask varied; the
  // remaining fields stay empty.
  auto with = [&](Status status, bool code, bool ask) {
    Invite invite{studio, {}, {}, {}, {}, status};
    if (code) invite.code = PairingCode::fromTyped(u"ABCD-EFGH-JKMN");
    if (ask) invite.ask = Invite::Ask{"d", "Phone", "iOS"};
    return std::optional<Invite>(invite);
  };
  struct Case {
    std::optional<Invite> invite;
    Body body;
    int margin;
    // The two flags differ only in the first row: with no invitation nothing is over, yet one must
    // be started.
    bool over, startsOnAppear;
  } cases[] = {
      {std::nullopt, Body::progress, 40, false, true},
      {with(Status::requesting(), false, false), Body::progress, 40, false, false},
      {with(Status::ready(), true, false), Body::code, 0, false, false},
      {with(Status::ready(), true, true), Body::question, 12, false, false},
      {with(Status::ready(), false, false), Body::empty, 0, false, false},
      {with(Status::finishing("Phone"), true, false), Body::finishing, 40, false, false},
      {with(Status::added("Phone"), true, false), Body::added, 24, true, true},
      {with(Status::ended("The computer is offline."), false, false), Body::ended, 24, true, true},
  };
  for (const Case& c : cases) {
    // The case number is the distance from the start of the array, so the loop has to take its
    // rows by reference; a copy would have an unrelated address.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // A ready invitation has three bodies: an ask wins over the code, the code alone comes next,
    // and with neither the body is empty.
    EXPECT_EQ(invite_view::body(c.invite), c.body);
    EXPECT_EQ(invite_view::bodyMargin(c.body), c.margin);
    EXPECT_EQ(invite_view::isOver(c.invite), c.over);
    EXPECT_EQ(invite_view::startsOnAppear(c.invite), c.startsOnAppear);
  }
  // Another host's invitation counts as none.
  EXPECT_FALSE(invite_view::sheetInvite(with(Status::ready(), true, false), "office"));
  // The same invitation passes once the id is that of its own host.
  EXPECT_TRUE(invite_view::sheetInvite(with(Status::ready(), true, false), "studio"));
}

// The platform text is matched exactly, with case: "iOS" gives the phone, while "ios", an empty
// text and other systems fall back to the laptop.
TEST(InviteViewModel, SymbolPerPlatform) {
  const std::pair<const char*, const char*> cases[] = {
      {"iOS", "iphone"},           {"iPadOS", "ipad"},     {"macOS", "laptopcomputer"},
      {"Linux", "laptopcomputer"}, {"", "laptopcomputer"}, {"ios", "laptopcomputer"},
  };
  for (const auto& [platform, symbol] : cases) {
    EXPECT_EQ(invite_view::platformSymbol(platform), QString(symbol)) << platform;
    // Symbols are looked up by name at run time, so a misspelt one would not fail the build; this
    // catches it.
    EXPECT_TRUE(kit::hasSymbol(symbol));
  }
}

// A test acts as three parties: the user through clicks on the sheet, the host and server through
// deliver(), and the clock through `time`. What the service sends is read back from `signaling`.
struct InviteSheet : test::ViewerUiFixture {
  // The wall time is fixed because codes carry an absolute expiry; the expiry times in the tests
  // are this number plus the milliseconds left.
  void SetUp() override {
    make({host});
    ready();
    time.setWallMs(1'700'000'000'000);
  }
  // The sheet was built on a reference to the viewer, so it goes first, while the viewer still
  // exists.
  void TearDown() override {
    sheet.reset();
    settle();
  }
  // Opens the sheet for `h` as the home window does.
  void open(const PairedHost& h) {
    // The new sheet is built before the assignment deletes an old one. Tests that open several
    // reset `sheet` first, so that two never live at once.
    sheet = std::make_unique<InviteView>(*viewer, h, time, time);
    sheet->open();
  }
  // Compares all five bodies, so it fails when the wanted one is missing and also when a second
  // one is still visible beside it.
  bool showsOnly(const char* body) const {
    for (const char* name :
         {"invite-progress", "invite-added", "invite-ended", "invite-question", "invite-code-block"}) {
      if (test::shown(sheet.get(), name) != (QString(name) == body)) return false;
    }
    return true;
  }
  // One button carries both texts, "Cancel" while the invitation runs and "Done" when it is over,
  // so its object name stays the same.
  QString bottom() const { return child<QPushButton>(sheet.get(), "invite-done")->text(); }
  // A hidden label keeps its text, so hiding is reported as a value of its own and cannot pass for
  // a countdown.
  QString expiry() const {
    return test::shown(sheet.get(), "invite-expiry") ? labelText(sheet.get(), "invite-expiry") : "<hidden>";
  }
  // frames() hands out what was sent and empties the record. A bare call to it before an action
  // therefore drops earlier messages, and calling this twice shows only what was sent in between.
  QStringList inviteFrames() {
    QStringList out;
    for (const QString& f : frames())
      if (f.contains("invite")) out << f;
    return out;
  }

  std::unique_ptr<InviteView> sheet;
  // An end message with its fields at their defaults. Tests compare the whole encoded text, so an
  // extra value in it would fail them too.
  const QString bareEnd = QString::fromUtf8(ClientMessage(ClientMessage::InviteEnd{}).encode());
};

TEST_F(InviteSheet, FromAskingToAnAddedDevice) {
  open(host);
  EXPECT_EQ(signaling->types(), QStringList{"invite"});
  EXPECT_EQ(labelText(sheet.get(), "invite-title"), "Add a device to “" + kit::isolatedName("Studio") + "”");
  EXPECT_TRUE(showsOnly("invite-progress"));
  EXPECT_EQ(labelText(sheet.get(), "invite-progress-text"), "Asking your computer for a code…");
  EXPECT_EQ(bottom(), "Cancel");

  // Read after open(), which sends the request carrying it; the host's code and asks below are
  // built with the same value.
  const QString eph = sentEphemeral();
  // Expires 179.6 s after the wall time of SetUp(), which rounds up to 3:00.
  deliver(codeMessage("inv-1", eph, "WXYZ-0123-4567", 1'700'000'179'600));
  EXPECT_TRUE(showsOnly("invite-code-block"));
  EXPECT_EQ(labelText(sheet.get(), "invite-code"), "WXYZ-0123-4567");
  // The link holds the code without its dashes, while the label above keeps them for reading.
  EXPECT_EQ(child<kit::QRCodeView>(sheet.get(), "invite-qr")->text(),
            "quillomere://pair?c=WXYZ01234567&h=" + host.id);
  EXPECT_EQ(expiry(), "Expires in 3:00");
  // 179.6 less 7 leaves 172.6 s, rounded to 173, or 2:53.
  time.advance(7);
  EXPECT_EQ(expiry(), "Expires in 2:53");
  EXPECT_EQ(bottom(), "Cancel");

  // A device asks; "Don't Allow" brings the code back.
  deliver(ask("inv-1", eph, "dev-1", "Phone", "iOS"));
  EXPECT_TRUE(showsOnly("invite-question"));
  EXPECT_EQ(labelText(sheet.get(), "invite-question-text"),
            "“" + kit::isolatedName("Phone") + "” wants to control “" + kit::isolatedName("Studio") + "”.");
  EXPECT_EQ(child<kit::SymbolView>(sheet.get(), "invite-ask-symbol")->symbol(), "iphone");
  frames();
  ASSERT_TRUE(click(sheet.get(), "invite-deny"));
  auto answer = signaling->last<ClientMessage::InviteAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->allow);
  // Refusing one device does not end the invitation: the same code stays valid, and the next ask
  // arrives under the same "inv-1".
  EXPECT_TRUE(showsOnly("invite-code-block"));

  // Asked again; "Allow" shows the adding line until the host reports.
  deliver(ask("inv-1", eph, "dev-2", "Tablet", "iPadOS"));
  EXPECT_EQ(child<kit::SymbolView>(sheet.get(), "invite-ask-symbol")->symbol(), "ipad");
  ASSERT_TRUE(click(sheet.get(), "invite-allow"));
  EXPECT_TRUE(signaling->last<ClientMessage::InviteAnswer>()->allow);
  // The wait after "Allow" uses the same body as the wait for a code; only the text tells them
  // apart.
  EXPECT_TRUE(showsOnly("invite-progress"));
  EXPECT_EQ(labelText(sheet.get(), "invite-progress-text"), "Adding “" + kit::isolatedName("Tablet") + "”…");
  EXPECT_EQ(bottom(), "Cancel");

  // The message names no device. "Tablet" in the text below is kept from the ask that was allowed.
  deliver(ServerMessage::InviteEnd{"inv-1", "paired"});
  EXPECT_TRUE(showsOnly("invite-added"));
  EXPECT_EQ(labelText(sheet.get(), "invite-added-text"),
            "“" + kit::isolatedName("Tablet") + "” can now reach “" + kit::isolatedName("Studio") + "”.");
  EXPECT_EQ(bottom(), "Done");

  frames();
  ASSERT_TRUE(click(sheet.get(), "invite-done"));
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(viewer->invite());
  EXPECT_TRUE(inviteFrames().isEmpty()) << "nothing to end after the device was added";
}

// However the sheet goes away, a running invitation ends, once.
TEST_F(InviteSheet, ClosingEndsTheInvitationOnce) {
  for (test::CloseWay way : test::kCloseWays) {
    SCOPED_TRACE(int(way));
    open(host);
    deliver(codeMessage("inv-1", sentEphemeral()));
    frames();
    test::closeSheet(sheet.get(), way, "invite-done", sheet.get());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(viewer->invite());
    EXPECT_EQ(inviteFrames(), QStringList{bareEnd});
    // Destroying a sheet that was already closed is a second chance to end the invitation, and it
    // must send nothing.
    sheet.reset();
    EXPECT_TRUE(inviteFrames().isEmpty());
  }
}

TEST_F(InviteSheet, AppearingStartsOnlyWhatIsNotRunning) {
  const DeviceIdentity officeIdentity = DeviceIdentity::generate();
  const PairedHost office = test::makeHost(officeIdentity, "Office");
  // Another host's invitation: progress, and the other one ends first.
  viewer->startInvite(office);
  // Drops the office's own request, so that the list below starts with the end message.
  frames();
  open(host);
  EXPECT_TRUE(showsOnly("invite-progress"));
  EXPECT_EQ(signaling->types(), (QStringList{"invite-end", "invite"}));
  EXPECT_EQ(QString::fromUtf8(signaling->sent[0].encode()), bareEnd);
  EXPECT_EQ(viewer->invite()->host, host);
  sheet.reset();

  // This host's invitation still running: shown, not started again.
  for (int stage = 0; stage < 3; ++stage) {
    // Stage 0 still asks for a code, 1 has one, and 2 has allowed a device and waits for the host.
    // Stages 0 and 2 both show the progress body.
    SCOPED_TRACE(stage);
    viewer->startInvite(host);
    const QString eph = sentEphemeral();
    if (stage >= 1) deliver(codeMessage("inv-2", eph));
    if (stage == 2) {
      deliver(ask("inv-2", eph, "dev", "Phone"));
      viewer->answerInvite(true);
    }
    frames();
    open(host);
    EXPECT_TRUE(inviteFrames().isEmpty());
    EXPECT_TRUE(showsOnly(stage == 1 ? "invite-code-block" : "invite-progress"));
    sheet->hide();  // not through done(): nothing ends
    sheet.reset();
    // hide() left the invitation running, so it is ended by hand; otherwise the next stage would
    // not start from none.
    viewer->endInvite();
  }

  // Over (added or ended): a new one starts.
  viewer->startInvite(host);
  deliver(ServerMessage::InviteFailed{});
  ASSERT_TRUE(viewer->invite()->status.is(Status::Kind::ended));
  frames();
  open(host);
  EXPECT_EQ(signaling->types(), QStringList{"invite"});
  EXPECT_TRUE(viewer->invite()->status.is(Status::Kind::requesting));
}

TEST_F(InviteSheet, EndedOffersTryAgain) {
  // Set before open(), because appearing starts the invitation and without a connection that fails
  // at once.
  signaling->setState(State::connecting());
  open(host);
  EXPECT_TRUE(showsOnly("invite-ended"));
  EXPECT_EQ(labelText(sheet.get(), "invite-ended-text"),
            "Not connected to Quillomere. Check your internet connection.");
  EXPECT_EQ(bottom(), "Done");
  signaling->setState(State::ready("v"));
  frames();
  ASSERT_TRUE(click(sheet.get(), "invite-try-again"));
  EXPECT_EQ(signaling->types(), QStringList{"invite"});
  EXPECT_TRUE(showsOnly("invite-progress"));
  EXPECT_EQ(labelText(sheet.get(), "invite-progress-text"), "Asking your computer for a code…");
  EXPECT_EQ(bottom(), "Cancel");
  // The host never answers.
  time.advance(ViewerService::kInviteTimeout);
  EXPECT_EQ(labelText(sheet.get(), "invite-ended-text"), "The computer did not answer.");
}

TEST_F(InviteSheet, TheCountdownStopsAtZero) {
  open(host);
  // Only 0.4 s are left, which already rounds to 0:00 although the code has not expired yet.
  deliver(codeMessage("inv-1", sentEphemeral(), "ABCD-EFGH-JKMN", 1'700'000'000'400));
  EXPECT_EQ(expiry(), "Expires in 0:00");
  time.advance(60);
  EXPECT_EQ(expiry(), "Expires in 0:00");
  // The countdown is display only. The invitation ends when the "expired" message below arrives.
  EXPECT_TRUE(showsOnly("invite-code-block")) << "reaching zero ends nothing";
  deliver(ServerMessage::InviteEnd{"inv-1", "expired"});
  EXPECT_EQ(labelText(sheet.get(), "invite-ended-text"), "This code has expired.");
}

// The code on the sheet reads back, as a phone's camera would see it.
TEST_F(InviteSheet, TheQRCodeReadsBack) {
  const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
  // A missing zbarimg fails the test instead of skipping it, so the tool has to be installed where
  // the tests run.
  ASSERT_FALSE(zbarimg.isEmpty());
  open(host);
  deliver(codeMessage("inv-1", sentEphemeral(), "WXYZ-0123-4567"));
  // The widget around the code is captured, not the code alone, because QR readers need a quiet
  // border around the symbol.
  QWidget* card = child(sheet.get(), "invite-qr")->parentWidget();
  const QString path = test::saveScreenshot(card, "viewer-invite-qr");
  ASSERT_FALSE(path.isEmpty());
  QProcess zbar;
  // --raw prints the content without the "QR-Code:" prefix, and -q leaves out the statistics.
  zbar.start(zbarimg, {"--raw", "-q", path});
  ASSERT_TRUE(zbar.waitForFinished(60000));
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(),
            "quillomere://pair?c=WXYZ01234567&h=" + host.id);
}

}  // namespace
}  // namespace qm
