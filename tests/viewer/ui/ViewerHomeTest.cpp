// The viewer home window: its rows per presence, "Connect" and the offline
// explanation, the menus, forgetting with its confirmation, the empty state.
#include "ViewerUiFixture.h"

#include "kit/Alert.h"
#include "kit/UntrustedText.h"
#include "viewer/ui/HostRow.h"
#include "viewer/ui/InviteView.h"
#include "viewer/ui/PairSheet.h"
#include "viewer/ui/ViewerHomeView.h"

#include <QAction>
#include <QBoxLayout>
#include <QMenu>
#include <QStackedWidget>
#include <QWindow>
#include <functional>

namespace qm {
namespace {

using Status = ViewerService::HostStatus;
using test::child;
using test::click;
using test::labelText;

// Tests pair hosts through open() or a scripted key store, feed sign-in states, presence and
// server messages into the fixture, then press widgets by object name and read back labels,
// enabled states and sent frames. The first test checks the row model alone, without a window. The
// window is built over the viewer and the viewer over the vault, so a test that rebuilds them
// drops the window first. Closed sheets and alerts are looked up again after settle(), which gives
// them the chance to go away.
TEST(HostRowModel, WhatEachPresenceAllows) {
  struct Case {
    Status status;
    const char* text;
    bool connect, invite;
    // What a press leads to, kept apart from whether a press is allowed: a host still being
    // checked has connect false and yet explainOffline, so anything but online falls back to the
    // explanation.
    HostRowModel::ConnectAction action;
  } cases[] = {
      {Status::checking, "Checking…", false, false, HostRowModel::ConnectAction::explainOffline},
      {Status::online, "Online", true, true, HostRowModel::ConnectAction::openSession},
      // An offline host can still be chosen: it gets the explanation.
      {Status::offline, "Offline", true, false, HostRowModel::ConnectAction::explainOffline},
  };
  for (const Case& c : cases) {
    // The same made-up host serves all the cases, so a difference in the results can come from the
    // status alone.
    const HostRowModel row{PairedHost{"id", "pub", "Studio", {}}, c.status};
    EXPECT_EQ(row.statusText(), QString::fromUtf8(c.text));
    EXPECT_EQ(row.canConnect(), c.connect) << c.text;
    EXPECT_EQ(row.canInvite(), c.invite) << c.text;
    EXPECT_EQ(row.connectAction(), c.action) << c.text;
  }
}

// Adds two hosts beside the inherited `host`: `office`, an ordinary second one, and `own`, which
// stands for this computer. open() gives the viewer the id of `own`, and from then on that host is
// paired but gets no row.
struct ViewerHome : test::ViewerUiFixture {
  void SetUp() override {
    office = test::makeHost(officeIdentity, "Office");
    own = test::makeHost(ownIdentity, "This Computer");
  }
  // The service with `hosts` paired, and the window over it, shown.
  void open(const QList<PairedHost>& hosts) {
    // The old window goes before make() sets up the viewer again beneath it. This matters where
    // open() runs several times in one test, as in ForgettingAsksFirst.
    window.reset();
    settle();
    make(hosts);
    // Set before the window is built, so that its first look at the hosts already leaves this
    // computer out.
    viewer->setOwnHostID(own.id);
    // The callback records the host and starts nothing, which lets a test tell "a session was
    // asked for" from "a session runs". The fixture's one `time` object serves both time
    // parameters.
    window = std::make_unique<ViewerHomeView>(
        *viewer, [this](const PairedHost& h) { opened.append(h); }, time, time);
    window->show();
  }
  // Resetting the window here, and not leaving it to the destructor, lets settle() run what is
  // still pending while the viewer below is alive.
  void TearDown() override {
    window.reset();
    settle();
  }

  HostRow* row(const PairedHost& h) const { return window->rowFor(h.id); }
  // Null when the host has no row. Tests that call trigger() on the result straight away therefore
  // need the host to be listed.
  QAction* action(const PairedHost& h, const QString& name) const {
    return row(h) ? child<QAction>(row(h)->menu(), name) : nullptr;
  }
  // The window's contents are pages of one stacked widget, told apart by object name:
  // "empty-state" here, "keys-state" in the keyring test. The current page is the state the user
  // sees.
  bool emptyStateShown() const {
    return child<QStackedWidget>(window.get(), {})->currentWidget()->objectName() == "empty-state";
  }
  // The order and names of the rows as the list shows them.
  QStringList listed() const {
    // findChildren() follows the object tree, which need not match the screen, so the rows are put
    // in order by position below.
    QList<HostRow*> rows = window->findChildren<HostRow*>();
    // isVisibleTo() drops rows that were hidden themselves, but does not ask whether the window is
    // on the screen.
    rows.removeIf([](HostRow* r) { return !r->isVisibleTo(r->window()); });
    // y() is relative to the parent widget, so this order holds as long as the rows share one
    // container.
    std::sort(rows.begin(), rows.end(), [](HostRow* a, HostRow* b) { return a->y() < b->y(); });
    QStringList out;
    for (HostRow* r : rows) out << r->row().host.name;
    return out;
  }

  // Generated anew for each test, before SetUp() makes hosts of them. The ids differ from run to
  // run, so tests compare with office.id and not with a literal.
  DeviceIdentity officeIdentity = DeviceIdentity::generate();
  DeviceIdentity ownIdentity = DeviceIdentity::generate();
  PairedHost office, own;
  // Rows, menus and alerts found through the window are plain pointers into it and go stale once
  // it is reset.
  std::unique_ptr<ViewerHomeView> window;
  // Hosts passed to the open callback, in order. A press that ends in the offline explanation adds
  // nothing here.
  QList<PairedHost> opened;
};

// Follows one row through sign-in, presence reports and a lost connection. The cases build on each
// other, so their order matters: case 2 reports Studio online, case 3 turns it offline, case 5
// drops the connection, and case 6 is signed in again without a report and so reads "Checking…".
TEST_F(ViewerHome, RowsFollowPresence) {
  open({host, own, office});
  // Not signed in: everything is being checked; this computer is never listed.
  EXPECT_EQ(listed(), (QStringList{"Studio", "Office"}));
  struct Case {
    bool ready;
    // nullopt sends no report at all, which is not the same as reporting the host offline.
    std::optional<bool> studioOnline;
    const char* text;
    bool connect, invite;
  } cases[] = {
      {false, std::nullopt, "Checking…", false, false},
      {true, std::nullopt, "Checking…", false, false},
      {true, true, "Online", true, true},
      {true, false, "Offline", true, false},
      {true, true, "Online", true, true},
      // A lost connection forgets presence: checking again, also once it is back.
      {false, std::nullopt, "Checking…", false, false},
      {true, std::nullopt, "Checking…", false, false},
  };
  // Kept to prove that updates reuse the row widget. A row built anew would take an open menu and
  // the keyboard focus away from the user.
  HostRow* const studio = row(host);
  ASSERT_NE(studio, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    if (c.ready) {
      signaling->setState(State::ready("v"));
    } else {
      signaling->setState(State::connecting());
    }
    if (c.studioOnline) presence(host, *c.studioOnline);
    // Re-rendered in place.
    EXPECT_EQ(row(host), studio);
    EXPECT_EQ(labelText(studio, "host-status"), QString::fromUtf8(c.text));
    EXPECT_EQ(child<QPushButton>(studio, "host-connect")->isEnabled(), c.connect);
    EXPECT_EQ(action(host, "host-invite")->isEnabled(), c.invite);
    // Forgetting does not depend on presence or on the connection, so it stays enabled in all
    // seven cases.
    EXPECT_TRUE(action(host, "host-forget")->isEnabled());
    // The other host has had no report: still checking.
    EXPECT_EQ(labelText(row(office), "host-status"), "Checking…");
  }
}

// Presses the same button on two hosts: the online one reaches the callback, the offline one
// raises the alert and leaves `opened` at one entry.
TEST_F(ViewerHome, ConnectOpensASessionOnlyWithAnOnlineHost) {
  open({host, office});
  ready();
  presence(host, true);
  presence(office, false);

  ASSERT_TRUE(click(row(host), "host-connect"));
  EXPECT_EQ(opened, QList<PairedHost>{host});
  EXPECT_EQ(window->offlineAlert(), nullptr);
  EXPECT_FALSE(viewer->connection()) << "the window never connects by itself";

  ASSERT_TRUE(click(row(office), "host-connect"));
  EXPECT_EQ(opened.size(), 1);
  kit::Alert* alert = window->offlineAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->isVisible());
  // Window-modal with the home window as parent: the alert holds up this window and not the whole
  // application.
  EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
  EXPECT_EQ(alert->parentWidget(), window.get());
  EXPECT_EQ(alert->messageLabel()->text(), "“" + kit::isolatedName("Office") + "” is offline");
  EXPECT_EQ(
      alert->informativeLabel()->text(),
      "Make sure the computer is on and Quillomere is running there. If it removed this device, pair again.");

  // "Done" does nothing more; "Pair Again" opens the pairing-code sheet.
  ASSERT_TRUE(click(alert, "alert-done"));
  settle();
  EXPECT_EQ(window->offlineAlert(), nullptr);
  EXPECT_EQ(window->pairSheet(), nullptr);
  // The first alert was closed by "Done", so a second press has to bring a new one before its
  // other button can be tried.
  ASSERT_TRUE(click(row(office), "host-connect"));
  ASSERT_TRUE(click(window->offlineAlert(), "alert-pair-again"));
  settle();
  ASSERT_NE(window->pairSheet(), nullptr);
  EXPECT_TRUE(window->pairSheet()->isVisible());
  // Still the one entry from the online host: neither press on the offline one reached the
  // callback.
  EXPECT_EQ(opened.size(), 1);
}

// Tries the three ways out of the confirmation, each on a fresh window. Cancelling and closing
// must leave the pairings, the list and the server's view untouched; "forget" must change all
// three.
TEST_F(ViewerHome, ForgettingAsksFirst) {
  struct Case {
    const char* answer;  // "" = closed without an answer (Escape)
    bool forgets;
  } cases[] = {{"cancel", false}, {"", false}, {"forget", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    open({host, own, office});
    ready();
    // Discards what signing in has sent, so that the later frames() shows just what the answer
    // caused.
    frames();
    action(host, "host-forget")->trigger();
    kit::Alert* alert = window->forgetAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->messageLabel()->text(), "Forget “" + kit::isolatedName("Studio") + "”?");
    EXPECT_EQ(alert->informativeLabel()->text(), "To reach it again, you will need to pair it again.");
    EXPECT_EQ(alert->button("forget")->text(), "Forget This Computer");
    // Escape goes to the alert itself, since no button stands for it. The other answers name their
    // button: "cancel" becomes "alert-cancel".
    if (QString(c.answer).isEmpty()) {
      QTest::keyClick(alert, Qt::Key_Escape);
    } else {
      ASSERT_TRUE(click(alert, QString("alert-") + c.answer));
    }
    settle();
    EXPECT_EQ(window->forgetAlert(), nullptr);
    if (!c.forgets) {
      // Three and not two: the stored pairings include this computer's own host, which the list
      // below leaves out.
      EXPECT_EQ(viewer->paired().all().size(), 3);
      EXPECT_EQ(listed(), (QStringList{"Studio", "Office"}));
      EXPECT_TRUE(frames().isEmpty());
      continue;
    }
    EXPECT_EQ(listed(), QStringList{"Office"});
    EXPECT_FALSE(viewer->paired().find(host.id));
    // Exactly one frame, a new watch list. It names Office alone: the forgotten host is gone from
    // it, and this computer's own host is not watched either.
    EXPECT_EQ(frames(),
              QStringList{QString::fromUtf8(ClientMessage(ClientMessage::Watch{{office.id}}).encode())});
    EXPECT_EQ(window->rowFor(host.id), nullptr);
  }
}

// Return in the confirmation cancels: a stray key never forgets a host.
TEST_F(ViewerHome, ReturnInTheConfirmationKeepsTheHost) {
  open({host});
  action(host, "host-forget")->trigger();
  // The key goes to the "cancel" button, not to the alert as with Escape, because Return acts on
  // the button that receives it.
  QTest::keyClick(window->forgetAlert()->button("cancel"), Qt::Key_Return);
  settle();
  EXPECT_EQ(window->forgetAlert(), nullptr);
  EXPECT_EQ(viewer->hosts(), QList<PairedHost>{host});
}

TEST_F(ViewerHome, TheEmptyStateComesAndGoesWithTheList) {
  // The one paired host is this computer itself. It gets no row, so the window counts as empty
  // although the stored list is not.
  open({own});
  EXPECT_TRUE(emptyStateShown());
  QStringList texts;
  for (QLabel* l : child(window.get(), "empty-state")->findChildren<QLabel*>()) {
    texts << l->text();
    // Every line shows: a wrapped text gets the height its width needs.
    if (l->wordWrap()) EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
  }
  EXPECT_TRUE(texts.contains("No computers yet"));
  EXPECT_TRUE(texts.contains(
      "On the computer you want to reach, open Quillomere from its icon in the tray and choose Add device."));
  ASSERT_NE(child<QAction>(window.get(), "add-mac"), nullptr);
  // Two ways lead to the pairing sheet, this button on the empty page and the "add-mac" action
  // used further down; both are tried.
  EXPECT_TRUE(click(window.get(), "enter-pairing-code"));
  settle();
  ASSERT_NE(window->pairSheet(), nullptr);
  window->pairSheet()->reject();
  settle();

  // A host is paired through the sheet: the list replaces the empty state.
  ready();
  child<QAction>(window.get(), "add-mac")->trigger();
  PairSheet* sheet = window->pairSheet();
  ASSERT_NE(sheet, nullptr);
  QTest::keyClicks(child(sheet, "pair-code"), "ABCD-EFGH-JKMN");
  ASSERT_TRUE(click(sheet, "pair-button"));
  test::processEvents();
  // The test plays the host's part: it derives the key from the same code the user typed. The
  // iteration count has to be the one the viewer uses, or the two keys would differ.
  const QByteArray key = PairingCode::fromTyped(u"ABCD-EFGH-JKMN")->key(test::kTestKeyIterations);
  // The proof covers the host's public key, this viewer's public key and the host's name. The key
  // and name in the message must be the very ones the proof was made over.
  deliver(ServerMessage::PairAccepted{
      host.id, host.publicKey, "Studio",
      *pairingProof(key,
                    pairAcceptProofFields(host.publicKey, viewer->identity()->publicKeyBase64(), "Studio"))});
  settle();
  EXPECT_EQ(window->pairSheet(), nullptr) << "success closes the sheet";
  EXPECT_FALSE(emptyStateShown());
  EXPECT_EQ(listed(), QStringList{"Studio"});

  // Forgetting the last host brings the empty state back at once.
  action(host, "host-forget")->trigger();
  // No settle() follows, so the page has to change within the click itself.
  ASSERT_TRUE(click(window->forgetAlert(), "alert-forget"));
  EXPECT_TRUE(emptyStateShown());
  EXPECT_TRUE(child<QAction>(window.get(), "add-mac")->isVisible());
}

// While the keys are not known an empty list says nothing about the paired
// computers, and nothing can be paired: the window says why instead, with
// the keyring's own action, and shows the real list once the keys come.
TEST_F(ViewerHome, UntilTheKeysAreKnownTheWindowSaysWhyAndOffersNoPairing) {
  using test::ScriptedKeyStore;
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&)> spoil;
    QList<PairedHost> paired;  // what the store holds
    const char* title;
    const char* text;
    const char* action;  // "": no button
    // Ends the state. The first two cases answer a keyring prompt, so one must be open when this
    // runs; the other two lift the block in the store.
    std::function<void(ScriptedKeyStore&)> mend;
  };
  // The two states a person can act on name a button, the other two can just be waited out. An
  // empty `action` therefore also chooses which condition the test waits for below.
  const std::vector<Case> cases = {
      {"the keyring is locked",
       [](ScriptedKeyStore& s) { s.setLocked(true); },
       {office},
       "The keyring is locked",
       "Quillomere keeps its keys in the desktop's keyring. Your computers are listed once someone unlocks "
       "it "
       "with its password.",
       "Unlock Keyring…",
       [](ScriptedKeyStore& s) { s.answerUnlock(UnlockOutcome::Unlocked); }},
      {"no keyring yet",
       [](ScriptedKeyStore& s) { s.setNoKeyring(true); },
       {},
       "No keyring yet",
       "Quillomere keeps its keys in the desktop's keyring, which has not been created yet. Create it with a "
       "password to pair with your computers.",
       "Create Keyring…",
       [](ScriptedKeyStore& s) { s.answerUnlock(UnlockOutcome::Unlocked); }},
      {"the keyring is offered at the next login",
       [](ScriptedKeyStore& s) { s.setKeyringAtNextLogin(true); },
       {},
       "Log out and in again",
       "The desktop's keyring was made at this login and is available to Quillomere only after you log out "
       "and log in again. Then pair with your computers.",
       "",
       [](ScriptedKeyStore& s) { s.setKeyringAtNextLogin(false); }},
      {"the keys are still being read",
       [](ScriptedKeyStore& s) { s.hold(true); },
       {office},
       "Waiting for the keyring…",
       "Your computers are listed once the keys are read.",
       "",
       [](ScriptedKeyStore& s) { s.hold(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    settle();
    ScriptedKeyStore& keys = makeOnScriptedStore(c.paired, c.spoil);
    // A store that never answers would hold the vault's end for ever.
    const std::shared_ptr<void> release(nullptr, [&keys](void*) { keys.hold(false); });
    window = std::make_unique<ViewerHomeView>(
        *viewer, [this](const PairedHost& h) { opened.append(h); }, time, time);
    window->show();
    const bool asks = !QString(c.action).isEmpty();
    // Where a prompt is due it comes up by itself, without a press. Otherwise the state is reached
    // once a read hangs in the store or the vault reports that the keyring comes with the next
    // login.
    if (asks)
      ASSERT_TRUE(test::waitUntil([&] { return vault->prompting(); }));
    else
      ASSERT_TRUE(test::waitUntil(
          [&] { return keys.waitingInCall() || vault->state() == KeyStoreState::KeyringAtNextLogin; }));
    settle();

    EXPECT_EQ(child<QStackedWidget>(window.get(), {})->currentWidget()->objectName(), "keys-state");
    EXPECT_EQ(labelText(window.get(), "keys-state-title"), c.title);
    EXPECT_EQ(labelText(window.get(), "keys-state-text"), c.text);
    auto* button = child<QPushButton>(window.get(), "keys-state-action");
    EXPECT_EQ(test::shown(window.get(), "keys-state-action"), asks);
    EXPECT_FALSE(child<QAction>(window.get(), "add-mac")->isEnabled());
    // Called directly, because a disabled action cannot be triggered: the window itself has to
    // refuse the sheet as well.
    window->showPairSheet();
    EXPECT_EQ(window->pairSheet(), nullptr);
    if (asks) {
      EXPECT_EQ(button->text(), c.action);
      // The keyring's own prompt is up: the button waits for it.
      EXPECT_FALSE(button->isEnabled());
      // Dismissing ends the prompt without unlocking, which frees the button. Pressing it must
      // then bring a second prompt, hence the count of 2 below.
      keys.answerUnlock(UnlockOutcome::Dismissed);
      ASSERT_TRUE(test::waitUntil([&] { return !vault->prompting() && button->isEnabled(); }));
      ASSERT_TRUE(click(window.get(), "keys-state-action"));
      // This prompt stays open because mend() answers it with Unlocked.
      ASSERT_TRUE(test::waitUntil([&] { return keys.prompts() == 2 && vault->prompting(); }));
    }

    c.mend(keys);
    ASSERT_TRUE(test::waitUntil([&] { return viewer->identity().has_value(); }));
    settle();
    // With the keys known, the stored list decides the page: a paired Office gives a row, no
    // pairing gives the ordinary empty state.
    EXPECT_EQ(emptyStateShown(), c.paired.isEmpty());
    EXPECT_EQ(listed(), QStringList(c.paired.isEmpty() ? QStringList{} : QStringList{"Office"}));
    EXPECT_TRUE(child<QAction>(window.get(), "add-mac")->isEnabled());
    window.reset();
    settle();
  }
}

// With an identity made for this run alone nothing offers pairing (a host
// paired now would not know this computer after a restart), and the box
// above the list says why, whether the key store failed for good or the
// stored key did not decode.
TEST_F(ViewerHome, ATemporaryIdentityOffersNoPairingAndTheWindowSaysWhy) {
  using test::ScriptedKeyStore;
  const QString account = DeviceIdentity::accountName(DeviceIdentity::Role::Viewer);
  KeyVault::Options quick;
  // Two attempts with pauses of 1 ms let the vault give up on the failing store quickly.
  quick.attempts = 2;
  quick.shortPause = quick.longPause = 1ms;
  // In the first case the store answers, but with something that is no key; in the second, reads
  // of that account keep failing until the attempts run out. Both must end in the same temporary
  // identity and the same notice.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"the stored key does not decode",
       [&] {
         store.items[account] = "not a key";
         make({office});
       }},
      {"the key store failed for good",
       [&] {
         makeOnScriptedStore(
             {office}, [&](ScriptedKeyStore& s) { s.failReadsOf(account, -13); }, quick);
       }},
  };
  for (const auto& [name, makeViewer] : cases) {
    SCOPED_TRACE(name);
    // Taken down from the top, window over viewer over vault, before the next case builds its own.
    window.reset();
    viewer.reset();
    vault.reset();
    settle();
    makeViewer();
    window = std::make_unique<ViewerHomeView>(
        *viewer, [this](const PairedHost& h) { opened.append(h); }, time, time);
    window->show();
    // A temporary identity also arrives through identity(), so having a value does not tell it
    // from a stored one; identityTemporary() does.
    ASSERT_TRUE(test::waitUntil([&] { return viewer->identity().has_value(); }));
    ASSERT_TRUE(viewer->identityTemporary());
    ready();
    presence(office, false);
    settle();

    EXPECT_TRUE(test::shown(window.get(), "identity-notice"));
    EXPECT_EQ(labelText(window.get(), "identity-notice-title"), "Cannot read this computer's keys");
    EXPECT_EQ(labelText(window.get(), "identity-notice-text"),
              "This computer's keys could not be read, so it uses a temporary identity that your computers "
              "do not know. No computer can be added meanwhile: it would not know this computer after a "
              "restart. Open Quillomere again to try once more.");
    // The list of computers is stored apart from the identity and was read, so Office still has
    // its row.
    EXPECT_EQ(listed(), QStringList{"Office"});
    EXPECT_FALSE(child<QAction>(window.get(), "add-mac")->isEnabled());
    window->showPairSheet();
    EXPECT_EQ(window->pairSheet(), nullptr);
    // An offline computer's explanation offers no pairing again.
    ASSERT_TRUE(click(row(office), "host-connect"));
    kit::Alert* offline = window->offlineAlert();
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->informativeLabel()->text(),
              "Make sure the computer is on and Quillomere is running there.");
    // The button is absent, not merely disabled, and the text above lacks the sentence about
    // pairing again.
    EXPECT_EQ(offline->button("pair-again"), nullptr);
    ASSERT_NE(offline->button("done"), nullptr);
    offline->reject();
    settle();
    // Nor does the empty state, once the last computer is forgotten.
    action(office, "host-forget")->trigger();
    ASSERT_TRUE(click(window->forgetAlert(), "alert-forget"));
    settle();
    EXPECT_TRUE(emptyStateShown());
    // click() returns false when the button cannot be pressed, which is what this page must give
    // while the identity is temporary.
    EXPECT_FALSE(click(window.get(), "enter-pairing-code"));
    EXPECT_EQ(window->pairSheet(), nullptr);
    EXPECT_TRUE(opened.isEmpty());
    window.reset();
    viewer.reset();
    vault.reset();
  }
}

TEST_F(ViewerHome, MenusOfferTheSameActions) {
  open({host});
  ready();
  presence(host, true);
  HostRow* r = row(host);
  // The "…" button and a secondary click open the same menu.
  ASSERT_TRUE(click(r, "host-menu-button"));
  EXPECT_TRUE(test::waitUntil([&] { return r->menu()->isVisible(); }));
  // Hidden before the second way is tried; otherwise the next wait would pass on the menu that is
  // still open.
  r->menu()->hide();
  // The signal is raised by hand with a point inside the row, so this checks what is connected to
  // it and not the mouse press.
  emit r->customContextMenuRequested(QPoint(5, 5));
  EXPECT_TRUE(test::waitUntil([&] { return r->menu()->isVisible(); }));
  r->menu()->hide();
  QStringList texts;
  for (QAction* a : r->menu()->actions()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"Add Another Device", "Forget This Computer"}));

  action(host, "host-invite")->trigger();
  ASSERT_NE(window->inviteSheet(), nullptr);
  EXPECT_EQ(window->inviteSheet()->host(), host);
  EXPECT_EQ(window->inviteSheet()->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(window->inviteSheet()->isVisible());
  // Opening the sheet asks for the invitation by itself; no further press is needed.
  EXPECT_EQ(signaling->types(), QStringList{"invite"});
  click(window->inviteSheet(), "invite-done");
  settle();
  EXPECT_EQ(window->inviteSheet(), nullptr);
}

// Names come from the hosts themselves: shown as they are, never as markup,
// and unable to reorder or break the text around them.
TEST_F(ViewerHome, NamesFromHostsArePlainText) {
  // One name with three hazards: markup, a right-to-left override and a line break. It is set
  // before open(), so the host is paired under this name.
  host.name = "<b>Evil</b>\u202E\nlive";
  open({host});
  auto* name = child<QLabel>(row(host), "host-name");
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(name->text(), kit::isolatedName(host.name));
  EXPECT_FALSE(name->text().contains('\n'));
  EXPECT_FALSE(name->text().contains(QChar(0x202E)));
  action(host, "host-forget")->trigger();
  EXPECT_EQ(window->forgetAlert()->messageLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(window->forgetAlert()->messageLabel()->text().contains("<b>Evil</b>"));
}

// The forgotten host's session ends with it (through the window, as the user
// does it).
TEST_F(ViewerHome, ForgettingTheHostOfTheRunningSessionEndsIt) {
  open({host, office});
  ready();
  presence(host, true);
  const QString session = connectAndAccept();
  // Drops the frames of connecting, so that first() below is the first one sent after forgetting.
  frames();
  action(host, "host-forget")->trigger();
  ASSERT_TRUE(click(window->forgetAlert(), "alert-forget"));
  EXPECT_EQ(phase(), Phase::ended("The computer was forgotten."));
  // Only the first frame is compared: forgetting a host also sends a new watch list, and the
  // running session must be told goodbye before that.
  EXPECT_EQ(frames().first(), bye(session));
}

// Everything the window offers is reachable with Tab.
TEST_F(ViewerHome, EveryControlIsInTheTabChain) {
  open({host, office});
  ready();
  // Studio must be online, since a disabled button is skipped below; Office has no report and its
  // Connect button stays disabled.
  presence(host, true);
  QSet<QString> reached;
  QWidget* w = window.get();
  // The focus chain is a ring that comes back to the window. The limit of 200 ends the loop should
  // it not come back.
  for (int i = 0; i < 200; ++i) {
    w = w->nextInFocusChain();
    if (w == window.get()) break;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window.get()) && w->isEnabled())
      reached << w->objectName();
  }
  for (const char* name : {"add-mac-button", "host-connect", "host-menu-button"})
    EXPECT_TRUE(reached.contains(name)) << name;
}

// The application hosts the view in a window of its own: the sheets and
// alerts then belong to that window.
TEST_F(ViewerHome, InAnotherWindowTheSheetsBelongToThatWindow) {
  open({host});
  QWidget frame;
  auto* layout = new QVBoxLayout(&frame);
  // Adding the view to the layout makes it a child of `frame`, so it is no longer a window itself.
  layout->addWidget(window.get());
  frame.show();
  EXPECT_FALSE(window->isWindow());
  child<QAction>(window.get(), "add-mac")->trigger();
  ASSERT_NE(window->pairSheet(), nullptr);
  EXPECT_TRUE(window->pairSheet()->isWindow());
  ASSERT_NE(window->pairSheet()->windowHandle(), nullptr);
  // The transient parent is what the window system goes by to keep a sheet with its owner. It must
  // be the outer frame, because the embedded view is not a window.
  EXPECT_EQ(window->pairSheet()->windowHandle()->transientParent(), frame.windowHandle());
  window->pairSheet()->reject();
  action(host, "host-forget")->trigger();
  EXPECT_EQ(window->forgetAlert()->windowHandle()->transientParent(), frame.windowHandle());
  window->forgetAlert()->reject();
  // The view is taken out before `frame` is destroyed at the end of the test. A parent deletes its
  // children, and this one is also owned by the unique_ptr.
  layout->removeWidget(window.get());
  window->setParent(nullptr);
}

}  // namespace
}  // namespace qm
