// The session window offscreen against the real viewer service on fake
// signaling and fake peer links, in virtual time: what it sends, what it
// shows, and how it ends.
#include "viewer/ui/SessionWindowController.h"

#include "../TestPattern.h"
#include "../ViewerServiceFixture.h"
#include "core/MacKeyTable.h"
#include "core/Settings.h"
#include "kit/Switch.h"
#include "support/Screenshot.h"
#include "support/Wait.h"
#include "viewer/ui/ControlButtonPosition.h"
#include "viewer/ui/FloatingControlView.h"
#include "viewer/ui/PanelTile.h"
#include "viewer/ui/RemoteScreenView.h"
#include "viewer/ui/SessionControlsState.h"
#include "viewer/ui/SessionNoticeView.h"
#include "viewer/ui/SessionPanel.h"
#include "viewer/ui/SessionStatusView.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <linux/input-event-codes.h>

namespace qm {
namespace {

using test::FakeDataChannel;

class SessionWindow : public test::ViewerServiceFixture {
 protected:
  void SetUp() override {
    make();
    ready();
  }
  void TearDown() override {
    session.reset();
    settings.reset();
  }

  // The application's order: connect, then the window.
  void open() {
    viewer->connect(host, ViewerService::kUserRetries);
    session = std::make_unique<SessionWindowController>(*viewer, host, *settings, time);
    session->window()->setWindowState(Qt::WindowNoState);
    session->window()->resize(1280, 760);
    session->show();
    settle();
  }
  // Runs the hops of the session and the window's deliveries.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      queue.drain();
      QCoreApplication::processEvents();
    }
  }
  // Accepted, both channels open, connected, with a video track.
  void connectFully() {
    accept(lastConnectSession());
    ctl = std::make_shared<FakeDataChannel>("ctl", DataChannel::State::Open);
    mv = std::make_shared<FakeDataChannel>("mv", DataChannel::State::Open);
    link()->announce(ctl);
    link()->announce(mv);
    link()->fireState(PeerConnectionState::Connected);
    link()->fireVideoTrack();
    settle();
  }
  // The messages sent on "ctl" since the last call.
  QList<ControlMessage> sent() {
    QList<ControlMessage> out;
    if (!ctl) return out;
    for (const QByteArray& bytes : std::exchange(ctl->sent, {})) out.append(*ControlMessage::decode(bytes));
    return out;
  }
  ControlMessage::Viewport expectedViewport() const {
    QScreen* s = session->window()->screen();
    return {qint64(s->geometry().width() * s->devicePixelRatio()),
            qint64(s->geometry().height() * s->devicePixelRatio())};
  }
  // What the high-resolution request is for this screen with Retina on.
  ControlMessage::Retina expectedRetina() const {
    QScreen* s = session->window()->screen();
    if (s->devicePixelRatio() < 2) return {0, 0};
    return {s->geometry().width(), s->geometry().height()};
  }
  void key(QEvent::Type type, int evdev, Qt::KeyboardModifiers mods = {}, int qtKey = 0) {
    QKeyEvent e(type, qtKey, mods, quint32(evdev + 8), 0, 0);
    QApplication::sendEvent(session->screenView(), &e);
  }
  // A picture of the host on the screen (a test pattern), waited for.
  void showPicture() {
    auto track = std::dynamic_pointer_cast<test::FakeVideoTrack>(viewer->videoTrack());
    ASSERT_TRUE(track);
    QSignalSpy painted(session->screenView(), &RemoteScreenView::framePainted);
    track->push(test::patternFrame(1280, 720));
    ASSERT_TRUE(test::waitUntil([&] { return !painted.isEmpty(); }));
  }
  QString overlayText() const { return session->statusView()->text(); }
  bool overlayShown() const { return session->statusView()->isVisible(); }

  QTemporaryDir dir;
  std::unique_ptr<Settings> settings = std::make_unique<Settings>(dir.filePath("settings.conf"));
  std::unique_ptr<SessionWindowController> session;
  std::shared_ptr<FakeDataChannel> ctl, mv;
};

TEST_F(SessionWindow, EachVideoTrackSendsTheViewportAndTheHighResolutionRequestOnce) {
  open();
  EXPECT_EQ(session->window()->windowTitle(), "Studio");
  connectFully();
  const QList<ControlMessage> first{expectedViewport(), expectedRetina()};
  EXPECT_EQ(sent(), first);
  EXPECT_TRUE(session->screenView()->track());
  EXPECT_TRUE(session->screenView()->hasFocus());

  // The same track reported again sends nothing; a new one sends both.
  Q_EMIT viewer->videoTrackChanged();
  settle();
  EXPECT_EQ(sent(), QList<ControlMessage>{});
  link()->fireVideoTrack();
  settle();
  EXPECT_EQ(sent(), first);

  // The Retina switch: stored, and sent when the value changes (on a screen
  // of two device pixels per point; elsewhere it stays off).
  session->toggleHiDpi();
  EXPECT_FALSE(session->controlsState().retina());
  EXPECT_EQ(settings->boolValue(control::kRetinaKey), false);
  const bool sharp = expectedRetina() != ControlMessage::Retina{0, 0};
  const QList<ControlMessage> off{ControlMessage::Retina{0, 0}};
  EXPECT_EQ(sent(), sharp ? off : QList<ControlMessage>{});
  session->toggleHiDpi();
  EXPECT_EQ(settings->boolValue(control::kRetinaKey), true);
  EXPECT_EQ(sent(), sharp ? QList<ControlMessage>{expectedRetina()} : QList<ControlMessage>{});
}

// The window's title is the host's name as it is, even where it holds Qt's
// unsaved-changes mark (the table of names: UntrustedText tests).
TEST_F(SessionWindow, TitleIsTheHostsNameAsItIs) {
  PairedHost named = host;
  named.name = QStringLiteral("a[*]b\n");
  SessionWindowController window(*viewer, named, *settings, time);
  window.window()->winId();
  EXPECT_EQ(window.window()->windowHandle()->title(), "a[*]b");
}

TEST_F(SessionWindow, RequestsMadeBeforeControlOpensWaitForIt) {
  open();
  accept(lastConnectSession());
  ctl = std::make_shared<FakeDataChannel>("ctl", DataChannel::State::Connecting);
  link()->announce(ctl);
  link()->fireVideoTrack();
  settle();
  EXPECT_TRUE(ctl->sent.isEmpty());
  ctl->setState(DataChannel::State::Open);
  settle();
  EXPECT_EQ(sent(), (QList<ControlMessage>{expectedViewport(), expectedRetina()}));
}

TEST_F(SessionWindow, OverlayFollowsTheConnectionAndReconnectStartsAgain) {
  open();
  EXPECT_TRUE(overlayShown());
  EXPECT_EQ(overlayText(), "Waiting for the computer\u2026");
  EXPECT_FALSE(session->statusView()->reconnectButton()->isVisible());
  EXPECT_FALSE(session->screenView()->captureShortcuts());

  accept(lastConnectSession());
  settle();
  EXPECT_EQ(overlayText(), "Connecting\u2026");
  link()->fireState(PeerConnectionState::Connected);
  settle();
  EXPECT_FALSE(overlayShown());
  EXPECT_TRUE(session->screenView()->captureShortcuts());

  link()->fireState(PeerConnectionState::Disconnected);
  settle();
  EXPECT_TRUE(overlayShown());
  EXPECT_EQ(overlayText(), "Reconnecting\u2026");
  EXPECT_FALSE(session->screenView()->captureShortcuts());
  link()->fireState(PeerConnectionState::Connected);
  settle();
  EXPECT_FALSE(overlayShown());

  const QString sessionID = lastConnectSession();
  deliver(ServerMessage::Bye{sessionID});
  settle();
  EXPECT_TRUE(overlayShown());
  EXPECT_EQ(overlayText(), "The computer ended the session.");
  EXPECT_TRUE(session->statusView()->reconnectButton()->isVisible());
  EXPECT_TRUE(session->statusView()->ended());
  // Ended, the overlay takes the clicks; before, they went through it.
  EXPECT_EQ(session->window()->childAt(640, 300), session->statusView());

  frames();
  QTest::mouseClick(session->statusView()->reconnectButton(), Qt::LeftButton);
  settle();
  EXPECT_NE(lastConnectSession(), sessionID);
  EXPECT_EQ(overlayText(), "Waiting for the computer\u2026");
  EXPECT_FALSE(session->statusView()->ended());
  EXPECT_FALSE(session->statusView()->reconnectButton()->isVisible());
  EXPECT_EQ(session->window()->childAt(640, 300), session->screenView());
}

// Tab while the link is interrupted moves the keyboard on (keys do not go
// to the host then); once the link is back, the remote screen has it again.
TEST_F(SessionWindow, TheRemoteScreenTakesTheKeyboardBackWhenTheLinkResumes) {
  open();
  connectFully();
  RemoteScreenView* screen = session->screenView();
  ASSERT_TRUE(screen->hasFocus());
  link()->fireState(PeerConnectionState::Disconnected);
  settle();
  ASSERT_EQ(overlayText(), "Reconnecting\u2026");
  QTest::keyClick(screen, Qt::Key_Tab);
  ASSERT_TRUE(session->floatingControl()->hasFocus());

  link()->fireState(PeerConnectionState::Connected);
  settle();
  EXPECT_TRUE(screen->hasFocus());
  // Typing goes to the host again.
  sent();
  QKeyEvent press(QEvent::KeyPress, 0, {}, quint32(KEY_A + 8), 0, 0);
  QApplication::sendEvent(QApplication::focusWidget(), &press);
  EXPECT_EQ(sent(), (QList<ControlMessage>{ControlMessage::Input{InputEvent::Key{mackey::kA, true}}}));

  // An open panel keeps the keyboard through a report of the service.
  session->togglePopover();
  ASSERT_TRUE(test::waitUntil([&] { return session->popover()->isActiveWindow(); }));
  Q_EMIT viewer->captureBlockedChanged();
  settle();
  EXPECT_TRUE(session->popover()->isActiveWindow());
  EXPECT_TRUE(session->popover()->isVisible());
  session->popover()->hide();
  EXPECT_TRUE(screen->hasFocus());
}

TEST_F(SessionWindow, ReturnReconnectsOnlyOnceEnded) {
  open();
  const QString first = lastConnectSession();
  QTest::keyClick(session->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(lastConnectSession(), first);
  deliver(ServerMessage::Rejected{first, "clock"});
  settle();
  ASSERT_TRUE(session->statusView()->ended());
  QTest::keyClick(session->window(), Qt::Key_Return);
  settle();
  EXPECT_NE(lastConnectSession(), first);
}

// A host forgotten during its session is no longer trusted: its window
// offers "Close" alone, and neither Return nor reconnect() reaches the host
// again. Paired once more, the window offers "Reconnect" again.
TEST_F(SessionWindow, AForgottenHostIsNotReconnected) {
  open();
  connectFully();
  viewer->forget(host.id);
  settle();
  SessionStatusView* status = session->statusView();
  EXPECT_EQ(overlayText(), "The computer was forgotten.");
  EXPECT_TRUE(status->ended());
  EXPECT_TRUE(status->closeButton()->isVisible());
  EXPECT_FALSE(status->reconnectButton()->isVisible());

  frames();
  QTest::keyClick(session->window(), Qt::Key_Return);
  session->reconnect();
  settle();
  EXPECT_EQ(frames(), QStringList{});
  EXPECT_EQ(phase(), Phase::ended("The computer was forgotten."));

  // The service reads the paired list again when it signs in anew.
  viewer->paired().upsert(host);
  signaling->setState(State::connecting());
  ready();
  settle();
  EXPECT_TRUE(status->reconnectButton()->isVisible());
  QTest::keyClick(session->window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(phase(), Phase::requesting());
  EXPECT_FALSE(lastConnectSession().isEmpty());
}

TEST_F(SessionWindow, InputPasteAndCopyFollowTheLinkState) {
  open();
  connectFully();
  sent();
  RemoteScreenView* screen = session->screenView();
  key(QEvent::KeyPress, KEY_A);
  key(QEvent::KeyRelease, KEY_A);
  EXPECT_EQ(sent(), (QList<ControlMessage>{ControlMessage::Input{InputEvent::Key{mackey::kA, true}},
                                           ControlMessage::Input{InputEvent::Key{mackey::kA, false}}}));

  // Ctrl+V: the local text goes first, then the keys.
  QGuiApplication::clipboard()->setText("from here");
  key(QEvent::KeyPress, KEY_LEFTCTRL, Qt::ControlModifier, Qt::Key_Control);
  key(QEvent::KeyPress, KEY_V, Qt::ControlModifier, Qt::Key_V);
  key(QEvent::KeyRelease, KEY_V, Qt::ControlModifier, Qt::Key_V);
  key(QEvent::KeyRelease, KEY_LEFTCTRL, {}, Qt::Key_Control);
  EXPECT_EQ(sent(), (QList<ControlMessage>{ControlMessage::Input{InputEvent::Key{mackey::kControl, true}},
                                           ControlMessage::Clipboard{"from here"},
                                           ControlMessage::Input{InputEvent::Key{mackey::kV, true}},
                                           ControlMessage::Input{InputEvent::Key{mackey::kV, false}},
                                           ControlMessage::Input{InputEvent::Key{mackey::kControl, false}}}));
  // Over the limit (counted in UTF-8 bytes) the text stays here.
  screen->onPaste(QString(kMaxClipboardBytes / 2 + 1, QChar(0x00E9)));
  screen->onPaste(QString(1000, QChar(0x00E9)));
  const QList<ControlMessage> pasted = sent();
  ASSERT_EQ(pasted.size(), 1);
  EXPECT_EQ(pasted[0].as<ControlMessage::Clipboard>()->text.size(), 1000);

  // Ctrl+C asks for the host's clipboard 0.3 s later.
  key(QEvent::KeyPress, KEY_C, Qt::ControlModifier, Qt::Key_C);
  sent();
  time.advance(RemoteScreenView::kCopyDelay);
  EXPECT_EQ(sent(), QList<ControlMessage>{ControlMessage::RequestClipboard{}});

  // Interrupted: no input and no paste, but a copy still asks.
  link()->fireState(PeerConnectionState::Disconnected);
  settle();
  key(QEvent::KeyPress, KEY_A);
  screen->onPaste("later");
  EXPECT_EQ(sent(), QList<ControlMessage>{});
  screen->onCopy();
  EXPECT_EQ(sent(), QList<ControlMessage>{ControlMessage::RequestClipboard{}});

  // The host's clipboard lands on the local one.
  ctl->deliver(*ControlMessage(ControlMessage::Clipboard{"from the host"}).encode());
  settle();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "from the host");
}

// A paste goes out only when its text reaches the host: a text within the
// clipboard limit can still be too large for one message once escaped (line
// breaks and quotes take two bytes each). Refused, the window says so and
// sends no Ctrl+V, which would paste the host's old clipboard.
TEST_F(SessionWindow, APasteThatDoesNotFitIsNotSentAndSaysSo) {
  const QString scale = qApp->devicePixelRatio() >= 2 ? QStringLiteral("@2x") : QString();
  open();
  connectFully();
  showPicture();
  const qsizetype overhead = ControlMessage(ControlMessage::Clipboard{}).encode()->size();
  // A text whose message is `bytes` long: line breaks, and a letter when odd.
  auto escapedTo = [&](qsizetype bytes) {
    const qsizetype body = bytes - overhead;
    return QString(body / 2, QLatin1Char('\n')) + QString(body % 2, QLatin1Char('a'));
  };
  struct Case {
    const char* name;
    QString text;
    bool pasted;
  };
  const Case cases[] = {
      {"plain", QStringLiteral("from here"), true},
      {"escaped to the channel's limit", escapedTo(DataChannel::kMaxMessageSize), true},
      {"escaped one byte over it", escapedTo(DataChannel::kMaxMessageSize + 1), false},
      {"quotes", QString(140'000, QLatin1Char('"')), false},
      {"plain at the text limit, with the message around it", QString(kMaxClipboardBytes, QLatin1Char('a')),
       false},
      {"over the text limit", QString(kMaxClipboardBytes + 1, QLatin1Char('a')), false},
  };
  using Key = InputEvent::Key;
  const ControlMessage ctrlDown = ControlMessage::Input{Key{mackey::kControl, true}};
  const ControlMessage ctrlUp = ControlMessage::Input{Key{mackey::kControl, false}};
  bool pictured = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.text.toUtf8().size(), kMaxClipboardBytes + 1);
    sent();
    QGuiApplication::clipboard()->setText(c.text);
    key(QEvent::KeyPress, KEY_LEFTCTRL, Qt::ControlModifier, Qt::Key_Control);
    key(QEvent::KeyPress, KEY_V, Qt::ControlModifier, Qt::Key_V);
    key(QEvent::KeyRelease, KEY_V, Qt::ControlModifier, Qt::Key_V);
    key(QEvent::KeyRelease, KEY_LEFTCTRL, {}, Qt::Key_Control);
    const QList<ControlMessage> pasted{ctrlDown, ControlMessage::Clipboard{c.text},
                                       ControlMessage::Input{Key{mackey::kV, true}},
                                       ControlMessage::Input{Key{mackey::kV, false}}, ctrlUp};
    const QList<ControlMessage> refused{ctrlDown, ctrlUp};
    EXPECT_EQ(sent(), c.pasted ? pasted : refused);
    SessionNoticeView* notice = session->noticeView();
    EXPECT_EQ(notice->isVisible(), !c.pasted);
    if (c.pasted) continue;
    EXPECT_EQ(notice->text(), "Not pasted: the copied text is too large to send.");
    EXPECT_TRUE(session->window()->rect().contains(notice->geometry()));
    if (!std::exchange(pictured, true))
      test::saveScreenshot(session->window(), "session-notice-paste" + scale);
    // It goes by itself.
    time.advance(SessionNoticeView::kShownFor);
    EXPECT_FALSE(notice->isVisible());
  }
}

TEST_F(SessionWindow, LosingTheActiveWindowReleasesWhatTheHostHolds) {
  open();
  connectFully();
  sent();
  key(QEvent::KeyPress, KEY_LEFTSHIFT, Qt::ShiftModifier, Qt::Key_Shift);
  key(QEvent::KeyPress, KEY_B, Qt::ShiftModifier, Qt::Key_B);
  sent();
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, qm::test::kWindowMs));
  EXPECT_EQ(sent(), (QList<ControlMessage>{ControlMessage::Input{InputEvent::Key{11 /* B */, false}},
                                           ControlMessage::Input{InputEvent::Key{mackey::kShift, false}}}));
}

TEST_F(SessionWindow, ClosingLeavesTheSessionEvenWhileTheRequestWaits) {
  signaling->setState(State::connecting());
  open();
  ASSERT_TRUE(viewer->connection());
  EXPECT_TRUE(viewer->connection()->session.isEmpty());
  QSignalSpy closed(session.get(), &SessionWindowController::closed);
  frames();
  session->close();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(viewer->connection());
  EXPECT_EQ(frames(), QStringList{});  // no session id, no "bye"
  EXPECT_FALSE(session->window()->isVisible());
  // Nothing follows the service any more.
  viewer->connect(host, ViewerService::kUserRetries);
  settle();
  EXPECT_FALSE(session->statusView()->isVisible());
}

TEST_F(SessionWindow, ClosingAConnectedSessionSaysByeAndStopsTheStatistics) {
  open();
  connectFully();
  const QString sessionID = lastConnectSession();
  link()->stats.path = LinkPath::Direct;
  link()->stats.roundTripMs = 12.7;
  time.advance(SessionWindowController::kStatsInterval);
  settle();
  EXPECT_EQ(session->controlsState().stats().roundTripMs, 12.7);
  EXPECT_EQ(session->panel()->panel()->badge()->text(), "Direct \u00B7 12 ms");
  const int collected = link()->statsCollected;
  auto* theLink = link();
  frames();
  session->window()->close();
  EXPECT_EQ(frames(), QStringList{bye(sessionID)});
  EXPECT_FALSE(session->screenView()->track());
  time.advance(5 * SessionWindowController::kStatsInterval);
  EXPECT_EQ(theLink->statsCollected, collected);
}

TEST_F(SessionWindow, DestroyingTheControllerLeavesTheNextConnectionAlone) {
  open();
  viewer->connect(host, ViewerService::kUserRetries);  // the application chose again
  const QString next = lastConnectSession();
  session.reset();
  ASSERT_TRUE(viewer->connection());
  EXPECT_EQ(viewer->connection()->session, next);
}

TEST_F(SessionWindow, PanelOpensBesideTheControlAndGivesTheKeyboardBack) {
  open();
  connectFully();
  FloatingControlView* control = session->floatingControl();
  // Nothing stored: top right, 33 points from the edges.
  EXPECT_EQ(QRectF(control->geometry()).center(), QPointF(1280 - 33, 33));
  QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(31, 31));
  ASSERT_TRUE(session->popover()->isVisible());
  EXPECT_TRUE(session->controlsState().open());
  const QRect panel(session->popover()->pos(), session->popover()->size());
  const QRect controlOnScreen(control->mapToGlobal(QPoint(0, 0)), control->size());
  EXPECT_LE(panel.right(), controlOnScreen.left());  // the control is right of the middle
  test::saveScreenshot(session->popover(), "session-panel");

  session->popover()->hide();
  EXPECT_FALSE(session->controlsState().open());
  EXPECT_TRUE(session->screenView()->hasFocus());

  // Left of the middle: the panel opens on its right.
  session->togglePopover();
  session->popover()->hide();
  settings->setNumber(control::kXKey, 0);
  SessionWindowController second(*viewer, host, *settings, time);
  second.window()->setWindowState(Qt::WindowNoState);
  second.window()->resize(800, 600);
  second.show();
  second.togglePopover();
  EXPECT_GE(second.popover()->pos().x(),
            second.floatingControl()->mapToGlobal(QPoint(second.floatingControl()->width(), 0)).x());
  second.popover()->hide();
}

TEST_F(SessionWindow, PanelSendsOnlyOverAnOpenControlChannel) {
  open();
  connectFully();
  session->togglePopover();
  SessionWindowPanel* panel = session->panel();
  QWidget* section = panel->panel()->displaySection();
  EXPECT_TRUE(section->isHidden());
  auto displays = [&](QList<DisplayDescriptor> list, quint32 current) {
    ctl->deliver(*ControlMessage(ControlMessage::Displays{list, current}).encode());
    settle();
  };
  displays({{1, "Built-in"}}, 1);
  EXPECT_TRUE(section->isHidden());
  displays({{1, "Built-in"}, {7, "<b>Studio</b>"}}, 7);
  EXPECT_FALSE(section->isHidden());
  auto* row7 = section->findChild<QAbstractButton*>("display-7");
  ASSERT_TRUE(row7);
  EXPECT_TRUE(row7->findChild<QWidget*>("current-display"));
  EXPECT_FALSE(section->findChild<QAbstractButton*>("display-1")->findChild<QWidget*>("current-display"));
  EXPECT_TRUE(row7->findChild<QLabel*>()->text().contains("<b>Studio</b>"));
  test::saveScreenshot(session->popover(), "session-panel-displays");
  sent();

  // The current display is asked for again all the same.
  QTest::mouseClick(row7, Qt::LeftButton);
  QTest::mouseClick(panel->findChild<QAbstractButton*>("copy-from-mac"), Qt::LeftButton);
  EXPECT_EQ(sent(),
            (QList<ControlMessage>{ControlMessage::SelectDisplay{7}, ControlMessage::RequestClipboard{}}));
  EXPECT_TRUE(session->popover()->isVisible());  // the panel stays open

  QTest::mouseClick(panel->findChild<QAbstractButton*>("next-desktop"), Qt::LeftButton);
  using mackey::kControl, mackey::kRightArrow;
  EXPECT_EQ(sent(), (QList<ControlMessage>{ControlMessage::Input{InputEvent::Key{kControl, true}},
                                           ControlMessage::Input{InputEvent::Key{kRightArrow, true}},
                                           ControlMessage::Input{InputEvent::Key{kRightArrow, false}},
                                           ControlMessage::Input{InputEvent::Key{kControl, false}}}));

  // "ctl" closed: nothing now, and nothing later.
  ctl->setState(DataChannel::State::Closed);
  QTest::mouseClick(section->findChild<QAbstractButton*>("display-1"), Qt::LeftButton);
  QTest::mouseClick(panel->findChild<QAbstractButton*>("copy-from-mac"), Qt::LeftButton);
  ctl->setState(DataChannel::State::Open);
  settle();
  EXPECT_EQ(sent(), QList<ControlMessage>{});
  session->popover()->hide();
}

// With many displays the panel keeps within the screen: the display list
// scrolls, and Disconnect stays in view; with few, nothing scrolls.
TEST_F(SessionWindow, ThePanelStaysOnTheScreenWithManyDisplays) {
  const QString scale = qApp->devicePixelRatio() >= 2 ? QStringLiteral("@2x") : QString();
  open();
  connectFully();
  session->togglePopover();
  QWidget* popover = session->popover();
  QScrollArea* list = session->panel()->panel()->displayList();
  // `count` displays, the last one shared unless told otherwise.
  auto displays = [&](quint32 count, std::optional<quint32> current = std::nullopt) {
    QList<DisplayDescriptor> all;
    for (quint32 id = 1; id <= count; ++id) all.append({id, QStringLiteral("Display %1").arg(id)});
    ctl->deliver(*ControlMessage(ControlMessage::Displays{all, current.value_or(count)}).encode());
    settle();
  };
  auto onScreen = [&] { return popover->screen()->availableGeometry().contains(popover->frameGeometry()); };
  auto inPanel = [&](QWidget* w) {
    return QRect(QPoint(), popover->size()).contains(QRect(w->mapTo(popover, QPoint()), w->size()));
  };
  QWidget* leave = popover->findChild<QPushButton*>("disconnect-button");

  displays(3);
  const int few = popover->height();
  EXPECT_TRUE(onScreen());
  EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);

  displays(24);
  EXPECT_GT(popover->height(), few);
  EXPECT_TRUE(onScreen());
  EXPECT_TRUE(inPanel(leave));
  EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
  test::saveScreenshot(popover, "session-panel-many-displays" + scale);

  // The last display is reached by scrolling, and chosen.
  auto* last = list->findChild<QAbstractButton*>("display-24");
  ASSERT_TRUE(last);
  list->ensureWidgetVisible(last);
  EXPECT_GT(list->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(QRect(QPoint(), list->viewport()->size())
                  .contains(QRect(last->mapTo(list->viewport(), QPoint()), last->size())));
  EXPECT_TRUE(inPanel(leave));
  test::saveScreenshot(popover, "session-panel-many-displays-scrolled" + scale);
  sent();
  QTest::mouseClick(last, Qt::LeftButton);
  EXPECT_EQ(sent(), QList<ControlMessage>{ControlMessage::SelectDisplay{24}});
  // Another display chosen there: the host's answer marks it, and the list
  // stays where it was.
  const int scrolled = list->verticalScrollBar()->value();
  displays(24, 23);
  auto* chosen = list->findChild<QAbstractButton*>("display-23");
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->findChild<QWidget*>("current-display"));
  EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);

  // Back to few: nothing scrolls, and the panel is as small as before.
  displays(3);
  EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(popover->height(), few);

  displays(24);
  QTest::mouseClick(leave, Qt::LeftButton);
  EXPECT_FALSE(session->window()->isVisible());
}

// A new list of displays is laid out once for all its rows: each row is
// placed a few times however many there are, not once more for every row
// after it.
TEST_F(SessionWindow, TheDisplayListPlacesEachRowAFewTimesHoweverManyThereAre) {
  struct RowMoves : QObject {
    int count = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Move && qobject_cast<QAbstractButton*>(watched) &&
          watched->objectName().startsWith(QLatin1String("display-")))
        ++count;
      return false;
    }
  };
  open();
  connectFully();
  session->togglePopover();
  for (const qsizetype rows : {qsizetype(2), qsizetype(24), kMaxDisplays}) {
    SCOPED_TRACE(rows);
    QList<DisplayDescriptor> all;
    for (quint32 id = 1; id <= quint32(rows); ++id) all.append({id, QStringLiteral("Display %1").arg(id)});
    RowMoves moves;
    qApp->installEventFilter(&moves);
    ctl->deliver(*ControlMessage(ControlMessage::Displays{all, 1}).encode());
    settle();
    qApp->removeEventFilter(&moves);
    ASSERT_TRUE(session->panel()->panel()->displayList()->findChild<QAbstractButton*>(
        QStringLiteral("display-%1").arg(rows)));
    EXPECT_LE(moves.count, 8 * rows);
  }
  session->popover()->hide();
}

TEST_F(SessionWindow, PanelOffersTheDesktopActionsTheHostTakes) {
  using DA = DesktopAction;
  open();
  connectFully();
  session->togglePopover();
  SessionPanel* panel = session->panel()->panel();
  QWidget* section = panel->desktopSection();
  auto tile = [&](const char* id) { return panel->findChild<QAbstractButton*>(id); };
  // What the popover's content needs at its width.
  auto contentHeight = [&] {
    QWidget* popover = session->popover();
    return popover->layout()->totalHeightForWidth(popover->width());
  };
  auto offer = [&](std::optional<QList<DA>> actions) {
    ctl->deliver(*ControlMessage(ControlMessage::Displays{{{1, "Built-in"}}, 1, actions}).encode());
    settle();
  };
  // A host that says nothing takes all three as key combinations.
  EXPECT_FALSE(section->isHidden());
  for (const char* id : {"previous-desktop", "mission-control", "next-desktop"})
    EXPECT_FALSE(tile(id)->isHidden());
  EXPECT_EQ(tile("mission-control")->accessibleName(), "Overview");

  offer(QList<DA>{DA::previous, DA::next});
  EXPECT_FALSE(section->isHidden());
  EXPECT_FALSE(tile("previous-desktop")->isHidden());
  EXPECT_TRUE(tile("mission-control")->isHidden());
  EXPECT_FALSE(tile("next-desktop")->isHidden());
  test::saveScreenshot(session->popover(), "session-panel-workspaces-only");
  sent();
  QTest::mouseClick(tile("next-desktop"), Qt::LeftButton);
  QTest::mouseClick(tile("previous-desktop"), Qt::LeftButton);
  EXPECT_EQ(sent(), (QList<ControlMessage>{ControlMessage::Desktop{DA::next},
                                           ControlMessage::Desktop{DA::previous}}));

  // Nothing to offer: no section at all, and the panel is the smaller for
  // it, as tall as what it still shows.
  const int withTiles = session->popover()->height();
  offer(QList<DA>{});
  EXPECT_TRUE(section->isHidden());
  EXPECT_LT(session->popover()->height(), withTiles);
  EXPECT_EQ(session->popover()->height(), contentHeight());
  test::saveScreenshot(session->popover(), "session-panel-no-desktop-actions");
  offer(QList<DA>{DA::previous, DA::overview, DA::next});
  EXPECT_FALSE(section->isHidden());
  EXPECT_FALSE(tile("mission-control")->isHidden());
  session->popover()->hide();
}

TEST_F(SessionWindow, HiDpiSwitchAsksOncePerFlipAndShowsTheState) {
  open();
  session->togglePopover();
  kit::Switch* sw = session->panel()->hiDpiToggle()->switchButton();
  EXPECT_TRUE(sw->isChecked());
  QTest::mouseClick(sw, Qt::LeftButton);
  EXPECT_FALSE(session->controlsState().retina());
  EXPECT_FALSE(sw->isChecked());
  EXPECT_EQ(settings->boolValue(control::kRetinaKey), false);
  // Flipped from elsewhere: the switch follows.
  session->toggleHiDpi();
  EXPECT_TRUE(sw->isChecked());
  session->popover()->hide();

  // A new window reads the stored choice.
  session->toggleHiDpi();
  SessionWindowController next(*viewer, host, *settings, time);
  EXPECT_FALSE(next.controlsState().retina());
}

TEST_F(SessionWindow, FloatingControlDragsSnapsAndRemembersItsPlace) {
  open();
  FloatingControlView* control = session->floatingControl();
  int clicks = 0;
  control->onClick = [&] { ++clicks; };
  const QPointF start = QRectF(control->geometry()).center();
  auto pressMoveRelease = [&](QPoint delta) {
    QTest::mousePress(control, Qt::LeftButton, {}, QPoint(31, 31));
    QMouseEvent move(QEvent::MouseMove, QPointF(31, 31) + delta,
                     control->mapToGlobal(QPointF(31, 31) + delta), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(control, &move);
    QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(31, 31) + delta);
  };
  pressMoveRelease(QPoint(-3, 0));
  EXPECT_EQ(clicks, 1);  // under 4 points: a click
  EXPECT_EQ(QRectF(control->geometry()).center(), start);
  EXPECT_FALSE(settings->numberValue(control::kXKey));

  // Dragged into the left half, half-way down: snaps to the left edge there.
  pressMoveRelease(QPoint(-900, 300));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(control->placement().x(), 0);
  EXPECT_NEAR(control->placement().y(), (33 + 300 - 33) / (760.0 - 66), 1e-9);
  EXPECT_EQ(settings->numberValue(control::kXKey), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QRectF(control->geometry()).center().x() == 33; }, 5000));

  // The window keeps it at the same fractions when resized.
  session->window()->resize(1000, 500);
  EXPECT_EQ(QRectF(control->geometry()).center(),
            QPointF(33, std::lround(33 + (500 - 66) * control->placement().y() - 31) + 31));
}

TEST_F(SessionWindow, ControlFaceShowsQualityAndPanelState) {
  open();
  connectFully();
  FloatingControlView* control = session->floatingControl();
  EXPECT_EQ(control->accessibleName(), "Controls");
  EXPECT_EQ(control->accessibleDescription(), "");
  struct Face {
    const char* name;
    std::optional<double> rtt;
    bool open;
  };
  for (const Face& f : {Face{"gray", std::nullopt, false}, Face{"green", 12.0, false},
                        Face{"yellow", 120.0, false}, Face{"orange", 250.0, true}}) {
    LinkStats stats;
    stats.path = f.rtt ? LinkPath::Relay : LinkPath::Unknown;
    stats.roundTripMs = f.rtt;
    session->controlsState().setStats(stats);
    session->controlsState().setOpen(f.open);
    test::saveScreenshot(control, QStringLiteral("floating-control-%1").arg(f.name));
  }
  EXPECT_EQ(control->accessibleDescription(), "Relayed \u00B7 250 ms");
  session->controlsState().setOpen(false);
}

// Pictures of the window in every state of the overlay (again at twice the
// scale on a real X server: SessionWindowScreens.AtTwiceTheScale).
TEST_F(SessionWindow, PicturesOfEveryOverlayState) {
  const QString scale = qApp->devicePixelRatio() >= 2 ? QStringLiteral("@2x") : QString();
  auto picture = [&](const QString& name, const QString& text) {
    settle();
    EXPECT_EQ(overlayText(), text) << name.toStdString();
    test::saveScreenshot(session->window(), "session-overlay-" + name + scale);
  };
  signaling->setState(State::connecting());
  open();
  time.advance(ViewerService::kUnreachableDelay);
  picture("no-internet", "No internet connection");
  signaling->setState(State::ready(viewer->identity()->deviceID()));  // the request goes out now
  picture("waiting", "Waiting for the computer\u2026");
  connectFully();
  link()->fireState(PeerConnectionState::Disconnected);
  picture("reconnecting", "Reconnecting\u2026");
  link()->fireState(PeerConnectionState::Connected);
  ctl->deliver(*ControlMessage(ControlMessage::CaptureBlocked{}).encode());
  picture("capture-blocked", "The computer is waiting for someone there to allow screen recording again.");
  // A long text from the service wraps inside the overlay.
  link()->fireState(PeerConnectionState::Failed);
  link()->fireState(PeerConnectionState::Failed);
  viewer->disconnect();
  viewer->connect(host, 0);
  accept(lastConnectSession());
  link()->fireState(PeerConnectionState::Failed);
  picture("ended", "The connection was lost.");
  // Its host forgotten meanwhile: "Close" alone.
  session->reconnect();
  viewer->forget(host.id);
  picture("forgotten", "The computer was forgotten.");
}

}  // namespace
}  // namespace qm
