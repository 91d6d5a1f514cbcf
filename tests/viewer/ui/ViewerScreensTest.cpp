// Pictures of every state of the viewer home window and its sheets and
// alerts, for people to look at: <build>/screenshots/viewer-*@<scale>x.png.
// The same cases run once more at twice the scale (see CMakeLists.txt).
#include "ViewerUiFixture.h"

#include "kit/Alert.h"
#include "kit/UntrustedText.h"
#include "viewer/ui/HostRow.h"
#include "viewer/ui/InviteView.h"
#include "viewer/ui/PairSheet.h"
#include "viewer/ui/ViewerHomeView.h"

#include <QAction>
#include <QLineEdit>

#include <cerrno>
#include <functional>

namespace qm {
namespace {

using test::child;
using test::saveShot;

// Brings the home window, the pairing sheet and the invitation sheet into one state after another
// and saves a picture of each. Hosts, presence, server answers and key store failures are scripted
// through the fixture. Several tests over a scripted store also check notices and buttons, so a
// wrong state fails instead of just being drawn. They wait for the state they are after, because
// the vault works on its own time, and then take down window, viewer and vault in that order
// before the next case.
struct ViewerScreens : test::ViewerUiFixture {
  void TearDown() override {
    window.reset();
    settle();
  }
  // Stays empty in the tests that build a sheet directly on the stack.
  std::unique_ptr<ViewerHomeView> window;
};

TEST_F(ViewerScreens, HomeWindow) {
  const DeviceIdentity a = DeviceIdentity::generate(), b = DeviceIdentity::generate();
  make({});
  window = std::make_unique<ViewerHomeView>(
      *viewer, [](const PairedHost&) {}, time, time);
  window->show();
  saveShot(window.get(), "viewer-home-empty");

  // The overlong name is there to show what a row does with text wider than itself.
  make({host, test::makeHost(a, "Office"),
        test::makeHost(b, "A computer with a very long name that goes on and on past the row")});
  window = std::make_unique<ViewerHomeView>(
      *viewer, [](const PairedHost&) {}, time, time);
  window->show();
  // Taken before signing in, while no presence can have been reported.
  saveShot(window.get(), "viewer-home-checking");
  ready();
  presence(host, true);
  // Index 1 is Office, from the order given to make(). The third host gets no report, so one
  // picture holds online, offline and checking together.
  presence(viewer->hosts()[1], false);
  saveShot(window.get(), "viewer-home-list");

  // popup() returns at once, unlike exec(), so the test can go on to take the picture. The point
  // is given inside the window and mapped to the screen.
  window->rowFor(host.id)->menu()->popup(window->mapToGlobal(QPoint(200, 80)));
  QApplication::processEvents();
  saveShot(window->rowFor(host.id)->menu(), "viewer-home-menu");
  window->rowFor(host.id)->menu()->hide();

  child<QAction>(window->rowFor(host.id)->menu(), "host-forget")->trigger();
  saveShot(window->forgetAlert(), "viewer-home-forget");
  // Rejecting keeps the host and clears the way for the next alert.
  window->forgetAlert()->reject();
  settle();
  child<QPushButton>(window->rowFor(viewer->hosts()[1].id), "host-connect")->click();
  saveShot(window->offlineAlert(), "viewer-home-offline");
}

// Instead of the list while the keys are not known.
TEST_F(ViewerScreens, HomeWindowWithoutTheKeys) {
  using test::ScriptedKeyStore;
  const std::pair<const char*, std::function<void(ScriptedKeyStore&)>> cases[] = {
      {"viewer-home-keyring-locked", [](ScriptedKeyStore& s) { s.setLocked(true); }},
      {"viewer-home-no-keyring", [](ScriptedKeyStore& s) { s.setNoKeyring(true); }},
      {"viewer-home-keys-loading", [](ScriptedKeyStore& s) { s.hold(true); }},
      {"viewer-home-keyring-at-next-login", [](ScriptedKeyStore& s) { s.setKeyringAtNextLogin(true); }},
  };
  for (const auto& [name, spoil] : cases) {
    ScriptedKeyStore& keys = makeOnScriptedStore({}, spoil);
    // Everything over the store goes before it; a held call first returns.
    const std::shared_ptr<void> gone(nullptr, [this, &keys](void*) {
      // The deleter runs although the pointer is null, and also when an ASSERT leaves the loop
      // body early. The held call is released first because the vault could not finish while it
      // hangs.
      keys.hold(false);
      window.reset();
      viewer.reset();
      vault.reset();
    });
    // One condition serves all four cases: a locked or missing keyring prompts, a held read hangs
    // inside a store call, and the last case is known by the vault's state.
    ASSERT_TRUE(test::waitUntil([&] {
      return vault->prompting() || keys.waitingInCall() ||
             vault->state() == KeyStoreState::KeyringAtNextLogin;
    }));
    // The prompt dismissed: the button is there to press.
    if (vault->prompting()) {
      keys.answerUnlock(UnlockOutcome::Dismissed);
      ASSERT_TRUE(test::waitUntil([&] { return !vault->prompting(); }));
    }
    // Built after the state is reached, so the picture cannot catch an earlier one.
    window = std::make_unique<ViewerHomeView>(
        *viewer, [](const PairedHost&) {}, time, time);
    window->show();
    saveShot(window.get(), name);
  }
}

// Above the computers when the stored list of them could not be read: a
// computer paired since is listed under it.
TEST_F(ViewerScreens, HomeWindowWithAListThatCouldNotBeRead) {
  using test::ScriptedKeyStore;
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&)> spoil;
    const char* text;
  };
  // The first list can be fetched but is cut off in the middle of its JSON; the second cannot be
  // fetched at all. The texts differ in what follows: after damage a new list is started, while an
  // unread list also means that new pairings are not saved.
  const std::vector<Case> cases = {
      {"viewer-home-paired-list-damaged",
       [](ScriptedKeyStore& s) { s.put(QString::fromLatin1(PairedHost::kAccount), "[{\"id\":"); },
       "The saved list of your computers is damaged. Quillomere kept a copy of it and started a new list: "
       "pair your computers again."},
      {"viewer-home-paired-list-unavailable",
       [](ScriptedKeyStore& s) { s.failReadsOf(QString::fromLatin1(PairedHost::kAccount), -13); },
       "The saved list of your computers could not be read, so the computers paired earlier are not listed. "
       "Computers paired now are not saved either. Open Quillomere again to try once more."},
  };
  KeyVault::Options quick;
  quick.attempts = 2;
  quick.shortPause = quick.longPause = 1ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `host` is handed over as paired, but the spoiled list hides it, which is why hosts() is
    // empty further down.
    makeOnScriptedStore({host}, c.spoil, quick);
    window = std::make_unique<ViewerHomeView>(
        *viewer, [](const PairedHost&) {}, time, time);
    window->show();
    // The notice comes once the vault has stopped trying to read, so it has to be waited for.
    ASSERT_TRUE(test::waitUntil([&] { return test::shown(window.get(), "paired-list-notice"); }));
    EXPECT_EQ(test::labelText(window.get(), "paired-list-notice-title"), "Your computers could not be read");
    EXPECT_EQ(test::labelText(window.get(), "paired-list-notice-text"), c.text);
    EXPECT_TRUE(viewer->hosts().isEmpty());
    saveShot(window.get(), c.name);

    // Paired since: listed under the box (the service looks at its list
    // again when it signs in anew).
    viewer->paired().upsert(test::makeHost(DeviceIdentity::generate(), "Office"));
    // Leaving the ready state and coming back counts as a new sign-in, at which the computer added
    // above is picked up.
    signaling->setState(State::connecting());
    ready();
    ASSERT_EQ(viewer->hosts().size(), 1);
    // The notice stays, because pairing one computer does not bring back those of the unread list.
    EXPECT_TRUE(test::shown(window.get(), "paired-list-notice"));
    saveShot(window.get(), QString::fromLatin1(c.name) + "-paired-since");
    window.reset();
    viewer.reset();
    vault.reset();
  }
}

// Keys that could not be read are said where this computer's identity is a
// temporary one, with why no computer can be added, and a list that could
// not be read in its own box: each says what failed, and only that.
TEST_F(ViewerScreens, HomeWindowWithKeysThatCouldNotBeRead) {
  using test::ScriptedKeyStore;
  // The identity and the list are stored under separate accounts, so each can fail without the
  // other.
  const QString identity = DeviceIdentity::accountName(DeviceIdentity::Role::Viewer);
  const QString list = QString::fromLatin1(PairedHost::kAccount);
  const QString temporary =
      "This computer's keys could not be read, so it uses a temporary identity that your computers do not "
      "know. No computer can be added meanwhile: it would not know this computer after a restart. Open "
      "Quillomere again to try once more.";
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&)> spoil;
    // Tells a store that failed from one that answered: a key that does not decode leaves the
    // vault Ready, yet still leads to a temporary identity.
    KeyStoreState state;
    bool listRead;
    QString identityText;  // empty: no box about the identity, and pairing offered
    bool listNotice;
  };
  // Makes a function that fails reads of the given accounts. The accounts are captured by value,
  // since the function outlives this call.
  auto failing = [](QStringList accounts) {
    return [accounts](ScriptedKeyStore& s) {
      for (const QString& account : accounts) s.failReadsOf(account, -13);
    };
  };
  // Both failed: one box says both, which leaves the window room for the rest.
  const std::vector<Case> cases = {
      {"viewer-home-list-failed", failing({list}), KeyStoreState::Failed, false, {}, true},
      {"viewer-home-identity-failed", failing({identity}), KeyStoreState::Failed, true, temporary, false},
      {"viewer-home-both-failed", failing({identity, list}), KeyStoreState::Failed, false,
       "This computer's keys and the saved list of your computers could not be read, so it uses a temporary "
       "identity that your computers do not know, and the computers paired earlier are not listed. No "
       "computer can be added meanwhile: it would not know this computer after a restart. Open Quillomere "
       "again to try once more.",
       false},
      // A store that answers, with a key that does not decode.
      {"viewer-home-identity-damaged", [&](ScriptedKeyStore& s) { s.put(identity, "not a key"); },
       KeyStoreState::Ready, true, temporary, false},
  };
  KeyVault::Options quick;
  quick.attempts = 2;
  quick.shortPause = quick.longPause = 1ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeOnScriptedStore({host}, c.spoil, quick);
    window = std::make_unique<ViewerHomeView>(
        *viewer, [](const PairedHost&) {}, time, time);
    window->show();
    // The store's state, the identity and the list's notice need not arrive together, so the wait
    // covers all three. Where both reads failed, this includes that the list has no box of its
    // own.
    ASSERT_TRUE(test::waitUntil([&] {
      return vault->state() == c.state && viewer->identity() &&
             test::shown(window.get(), "paired-list-notice") == c.listNotice;
    }));
    const bool temporaryIdentity = !c.identityText.isEmpty();
    EXPECT_EQ(viewer->identityTemporary(), temporaryIdentity);
    EXPECT_EQ(test::shown(window.get(), "identity-notice"), temporaryIdentity);
    if (temporaryIdentity) {
      EXPECT_EQ(test::labelText(window.get(), "identity-notice-title"), "Cannot read this computer's keys");
      EXPECT_EQ(test::labelText(window.get(), "identity-notice-text"), c.identityText);
    }
    if (c.listNotice)
      EXPECT_EQ(test::labelText(window.get(), "paired-list-notice-title"), "Your computers could not be read");
    // The computers are listed where their list was read.
    EXPECT_EQ(viewer->hosts().size(), c.listRead ? 1 : 0);
    // Adding a computer depends on the identity alone: with just the list unread it is still
    // offered.
    EXPECT_EQ(child<QAction>(window.get(), "add-mac")->isEnabled(), !temporaryIdentity);
    // Without a list the window shows its empty page, whose own button has to follow the same rule
    // as the action.
    if (!c.listRead)
      EXPECT_EQ(child<QPushButton>(window.get(), "enter-pairing-code")->isEnabled(), !temporaryIdentity);
    saveShot(window.get(), c.name);
    // An offline computer's explanation, without "Pair Again".
    if (c.listRead && temporaryIdentity) {
      // Reached by the two cases with a listed host and a temporary identity. The host must be
      // offline for Connect to bring up the explanation.
      ready();
      presence(host, false);
      child<QPushButton>(window->rowFor(host.id), "host-connect")->click();
      ASSERT_NE(window->offlineAlert(), nullptr);
      EXPECT_EQ(window->offlineAlert()->button("pair-again"), nullptr);
      saveShot(window->offlineAlert(), QString::fromLatin1(c.name) + "-offline");
    }
    window.reset();
    viewer.reset();
    vault.reset();
  }
}

// Above the computers while a change to them is not saved yet: which, why,
// and the keyring's own unlock where that would help; gone once saved.
TEST_F(ViewerScreens, HomeWindowWithChangesNotSavedYet) {
  using test::ScriptedKeyStore;
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&, bool)> spoil;  // true: spoil, false: mend
    bool pairs;                                          // a computer is paired too
    // Whether the failed save makes the keyring ask. A full disk does not, as unlocking would not
    // help.
    bool prompts;
    QString title;
    QString text;
    QString action;
  };
  const QString studio = "“" + kit::isolatedName("Studio") + "”";
  // The locked case has one change waiting. The full disk has two, a forgotten and a newly paired
  // computer, so its title names both and its text adds what happens to the pairing if the
  // application quits.
  const std::vector<Case> cases = {
      {"viewer-home-unsaved-locked", [](ScriptedKeyStore& s, bool on) { s.setLocked(on); }, false, true,
       "Not saved yet: forgetting " + studio,
       "The keyring is locked. Quillomere saves the change as soon as it can. Until then a forgotten "
       "computer stays forgotten, even after Quillomere is opened again.",
       "Unlock Keyring…"},
      {"viewer-home-unsaved-disk-full",
       [](ScriptedKeyStore& s, bool on) { s.failWrites(on ? std::optional(-ENOSPC) : std::nullopt); }, true,
       false, "Not saved yet: forgetting " + studio + " and pairing with “" + kit::isolatedName("Den") + "”",
       "The disk is full. Quillomere saves the changes as soon as it can. Until then a forgotten computer "
       "stays forgotten, even after Quillomere is opened again. If Quillomere quits before then, pair again.",
       ""},
  };
  KeyVault::Options quick;
  quick.shortPause = quick.longPause = 1ms;
  // Serves the locked case, whose last step unlocks the store without answering a prompt.
  quick.lockedPoll = 5ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store starts out working, because the identity and the list have to be read before a
    // change to them can fail to be saved.
    ScriptedKeyStore& keys = makeOnScriptedStore(
        {host}, [](ScriptedKeyStore&) {}, quick);
    ASSERT_TRUE(test::waitUntil([&] { return viewer->identity().has_value(); }));
    ready();
    window = std::make_unique<ViewerHomeView>(
        *viewer, [](const PairedHost&) {}, time, time);
    window->show();
    // Spoiled after reading and before forgetting, so the removal is the first thing that cannot
    // be written.
    c.spoil(keys, true);
    child<QAction>(window->rowFor(host.id)->menu(), "host-forget")->trigger();
    ASSERT_TRUE(test::click(window->forgetAlert(), "alert-forget"));
    if (c.prompts) {
      ASSERT_TRUE(test::waitUntil([&] { return vault->prompting(); }));
      // With the prompt dismissed the change stays unsaved, which is the state to be shown.
      keys.answerUnlock(UnlockOutcome::Dismissed);
    }
    if (c.pairs) {
      // Pairs through the service and not the sheet. The acceptance below is made with the same
      // code, since its proof depends on it.
      viewer->pair("ABCD-EFGH-JKMN", std::nullopt, {});
      test::processEvents();
      deliver(acceptance("ABCD-EFGH-JKMN", DeviceIdentity::generate(), "Den"));
    }
    // The title is part of the condition: with two changes the box may at first name the
    // forgetting alone.
    ASSERT_TRUE(test::waitUntil([&] {
      return test::shown(window.get(), "unsaved-changes-notice") &&
             test::labelText(window.get(), "unsaved-changes-notice-title") == c.title && !vault->prompting();
    }));
    EXPECT_EQ(test::labelText(window.get(), "unsaved-changes-notice-text"), c.text);
    EXPECT_EQ(test::shown(window.get(), "unsaved-changes-notice-action"), !c.action.isEmpty());
    auto* button = child<QPushButton>(window.get(), "unsaved-changes-notice-action");
    saveShot(window.get(), c.name);
    if (!c.action.isEmpty()) {
      EXPECT_EQ(button->text(), c.action);
      ASSERT_TRUE(test::waitUntil([&] { return button->isEnabled(); }));
      ASSERT_TRUE(test::click(window.get(), "unsaved-changes-notice-action"));
      // The first prompt came by itself after forgetting, the second comes from the button.
      ASSERT_TRUE(test::waitUntil([&] { return keys.prompts() == 2 && vault->prompting(); }));
      keys.answerUnlock(UnlockOutcome::Dismissed);
    }

    // Mended without another press: the vault must save on its own, and the notice must go with
    // it.
    c.spoil(keys, false);
    ASSERT_TRUE(test::waitUntil([&] { return !test::shown(window.get(), "unsaved-changes-notice"); }));
    window.reset();
    viewer.reset();
    vault.reset();
  }
}

// One sheet is taken from empty to failed. The code is typed in lower case with spaces, so the
// second picture shows what the field makes of that.
TEST_F(ViewerScreens, PairSheet) {
  make({});
  ready();
  PairSheet sheet(*viewer);
  sheet.show();
  saveShot(&sheet, "viewer-pair-empty");
  auto* field = child<QLineEdit>(&sheet, "pair-code");
  QTest::keyClicks(field, "abcd efgh jkmn");
  saveShot(&sheet, "viewer-pair-typed");
  // Return in the field sends the code, so the button is not needed here.
  QTest::keyClick(field, Qt::Key_Return);
  test::processEvents();
  saveShot(&sheet, "viewer-pair-waiting");
  // The server's answer to the waiting request; it takes the sheet from waiting to failed.
  deliver(ServerMessage::Error{"unknown-code"});
  saveShot(&sheet, "viewer-pair-failed");
}

TEST_F(ViewerScreens, InviteSheet) {
  make();
  ready();
  // A fixed wall clock keeps the pictures independent of the real time. The code message below
  // carries 1'700'000'180'000, which is 180,000 ms or three minutes later.
  time.setWallMs(1'700'000'000'000);
  InviteView sheet(*viewer, host, time, time);
  sheet.show();
  saveShot(&sheet, "viewer-invite-asking");
  // Taken from what the viewer has sent, because the host's messages below have to refer to this
  // same value.
  const QString eph = sentEphemeral();
  deliver(codeMessage("inv-1", eph, "WXYZ-0123-4567", 1'700'000'180'000));
  saveShot(&sheet, "viewer-invite-code");
  deliver(ask("inv-1", eph, "dev", "Anna's Phone", "iOS"));
  saveShot(&sheet, "viewer-invite-question");
  // Answered through the viewer and not by a button; the sheet follows the service's state either
  // way.
  viewer->answerInvite(true);
  saveShot(&sheet, "viewer-invite-finishing");
  deliver(ServerMessage::InviteEnd{"inv-1", "paired"});
  saveShot(&sheet, "viewer-invite-added");
  // A second invitation to the same host takes the sheet out of its finished state, so it can show
  // the failed ending as well.
  viewer->startInvite(host);
  deliver(ServerMessage::InviteFailed{});
  saveShot(&sheet, "viewer-invite-ended");
}

}  // namespace
}  // namespace qm
