// The session window on a real X server, over a real peer link on the
// loopback interface to the real host service: the host's test picture
// fitted between black bands, the overlay's states over it, and keys and
// clicks pressed on the X server arriving at the host as the wire's events.
// Pictures of each state go to <build>/screenshots.
#include "viewer/ui/SessionWindowController.h"

#include "../LoopbackWorld.h"
#include "../TestPattern.h"
#include "core/MacKeyTable.h"
#include "support/Screenshot.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"
#include "support/XKeyboard.h"
#include "viewer/ui/FloatingControlView.h"
#include "viewer/ui/RemoteScreenView.h"
#include "viewer/ui/SessionStatusView.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qm {
namespace {

using Phase = ViewerService::ConnectionPhase;
using test::PatternColor;
using test::waitUntil;

// Presses keys and buttons on the X server, as a person would.
class XInput {
 public:
  XInput() : dpy_(XOpenDisplay(nullptr)) {}
  ~XInput() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void key(unsigned keycode, bool down) {
    XTestFakeKeyEvent(dpy_, keycode, down, CurrentTime);
    XFlush(dpy_);
  }
  void moveTo(QPoint global) {
    XTestFakeMotionEvent(dpy_, -1, global.x(), global.y(), CurrentTime);
    XFlush(dpy_);
  }
  void button(unsigned number, bool down) {
    XTestFakeButtonEvent(dpy_, number, down, CurrentTime);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

class SessionWindowOnX : public test::LoopbackWorld {
 protected:
  // What the X server shows of the window (its content, in device pixels).
  QImage onScreen() {
    QWidget* w = session->window();
    return w->screen()->grabWindow(w->winId()).toImage();
  }
  // The pixel at a point of the window given in points.
  QRgb at(const QImage& image, QPointF p) {
    const qreal dpr = double(image.width()) / session->window()->width();
    return image.pixel(int(p.x() * dpr), int(p.y() * dpr));
  }
  // Saves what the X server shows once it shows what the window drew in
  // its middle, where the overlay's text and buttons are.
  QString shot(const QString& name) {
    QImage image;
    EXPECT_TRUE(waitUntil([&] {
      const QImage drawn = session->window()->grab().toImage();
      image = onScreen();
      const bool same = sameAround(drawn, image, overlayArea(drawn));
      return same;
    })) << name.toStdString();
    return test::saveScreenshot(image, "session-window-" + name + scaleSuffix());
  }
  // The two pictures agree on nearly every point of a grid: text may be
  // smoothed a little differently and the video varies by a little noise
  // from frame to frame, but a text or overlay not yet drawn differs widely.
  static bool sameAround(const QImage& a, const QImage& b, const QRect& area) {
    if (a.size() != b.size()) return false;
    int samples = 0, differing = 0;
    for (int y = area.top(); y < area.bottom(); y += 3) {
      for (int x = area.left(); x < area.right(); x += 3) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        ++samples;
        if (std::abs(qGray(p) - qGray(q)) > 48) ++differing;
      }
    }
    return samples > 0 && differing * 100 <= samples * 2;  // at most 2 %
  }
  // Where the overlay's text and buttons are (the middle of the window when
  // it is hidden), in device pixels of `image`.
  QRect overlayArea(const QImage& image) const {
    QRect area(session->window()->width() / 4, session->window()->height() / 4,
               session->window()->width() / 2, session->window()->height() / 2);
    if (session->statusView()->isVisible()) {
      area = QRect();
      for (QWidget* part : session->statusView()->findChildren<QWidget*>()) {
        if (part->isVisible() && part->parentWidget() == session->statusView())
          area |= QRect(part->mapTo(session->window(), QPoint(0, 0)), part->size());
      }
    }
    const qreal dpr = double(image.width()) / session->window()->width();
    return QRect((area.topLeft() * dpr), area.size() * dpr).intersected(image.rect());
  }
  QString scaleSuffix() const {
    return session->window()->devicePixelRatioF() >= 2 ? QStringLiteral("@2x") : QString();
  }
  // Waits until the window has drawn a picture of the host that is turned
  // `turn` quadrants.
  bool pictureTurned(int turn) {
    return waitUntil(
        [&] {
          const QImage image = onScreen();
          const QRectF r = session->screenView()->videoRect();
          if (r.width() < 100) return false;
          return test::classify(at(image, r.center() - QPointF(r.width() / 4, r.height() / 4))) ==
                     test::patternColorAt(0, turn) &&
                 test::classify(at(image, r.center() + QPointF(r.width() / 4, r.height() / 4))) ==
                     test::patternColorAt(2, turn);
        },
        20000);
  }
  QList<ControlMessage> received() const { return *host->received; }
  bool hostReceived(const ControlMessage& m) {
    return waitUntil([&] { return host->received->contains(m); });
  }

  std::unique_ptr<SessionWindowController> session;
};

TEST_F(SessionWindowOnX, ShowsTheHostsPictureAndItsStatesOverARealLink) {
  XInput x;
  ASSERT_TRUE(x.ok());
  test::VirtualTime viewerTimers;  // the viewer's deadlines, moved by hand
  host->video = QSize(1280, 960);  // 4:3 in a wider window: bands left and right
  test::Viewer& viewer = addViewer("Laptop", &viewerTimers);
  const PairedHost paired = pairWithHost(viewer);
  ViewerService& v = *viewer.service;
  ASSERT_TRUE(waitUntil([&] { return v.status(paired.id) == ViewerService::HostStatus::online; }));
  QTemporaryDir dir;
  Settings settings(dir.filePath("viewer.conf"));

  v.connect(paired, ViewerService::kUserRetries);
  session = std::make_unique<SessionWindowController>(v, paired, settings);
  QWidget* window = session->window();
  window->setWindowState(Qt::WindowNoState);
  window->resize(1280, 760);
  session->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, qm::test::kWindowMs));
  ASSERT_TRUE(
      waitUntil([&] { return v.connection() && v.connection()->phase == Phase::connected(); }, 20000));
  ASSERT_TRUE(pictureTurned(0));
  EXPECT_FALSE(session->statusView()->isVisible());

  // Fitted and centred: 1280 x 960 in 1280 x 760 is 1013.3 x 760 from x 133.3.
  EXPECT_EQ(session->screenView()->videoSize(), QSizeF(1280, 960));
  const QRectF r = session->screenView()->videoRect();
  EXPECT_NEAR(r.left(), 133.33, 0.01);
  EXPECT_NEAR(r.width(), 1013.33, 0.01);
  EXPECT_EQ(r.height(), 760);
  const QImage connected = onScreen();
  shot("connected");
  EXPECT_TRUE(test::isBlack(at(connected, {60, 400})));
  EXPECT_TRUE(test::isBlack(at(connected, {1220, 400})));
  EXPECT_TRUE(test::isBlack(at(connected, {128, 400})));
  EXPECT_EQ(test::classify(at(connected, {140, 360})), PatternColor::red);
  EXPECT_EQ(test::classify(at(connected, {1140, 360})), PatternColor::green);
  EXPECT_EQ(test::classify(at(connected, {1140, 420})), PatternColor::blue);
  EXPECT_EQ(test::classify(at(connected, {140, 420})), PatternColor::white);

  // The viewport and the high-resolution request went out with the track.
  ASSERT_TRUE(waitUntil([&] {
    return std::any_of(host->received->begin(), host->received->end(),
                       [](const ControlMessage& m) { return m.as<ControlMessage::Viewport>(); });
  }));

  // A key and a click pressed on the X server reach the host: the key by its
  // place on the keyboard, the click as a fraction of the picture.
  host->received->clear();
  test::XKeyboard keyboard;
  ASSERT_TRUE(keyboard.waitHeldBy(window->winId())) << keyboard.describe().toStdString();
  constexpr unsigned kKeycodeA = 38;  // evdev KEY_A + 8
  x.key(kKeycodeA, true);
  x.key(kKeycodeA, false);
  EXPECT_TRUE(hostReceived(ControlMessage::Input{InputEvent::Key{mackey::kA, true}}));
  EXPECT_TRUE(hostReceived(ControlMessage::Input{InputEvent::Key{mackey::kA, false}}));
  const QPoint clickAt(int(r.left() + r.width() / 4), int(r.top() + r.height() * 3 / 4));
  // The X server counts device pixels.
  x.moveTo(window->mapToGlobal(clickAt) * window->devicePixelRatioF());
  x.button(1, true);
  x.button(1, false);
  ASSERT_TRUE(waitUntil([&] {
    return std::any_of(host->received->begin(), host->received->end(), [](const ControlMessage& m) {
      const auto* input = m.as<ControlMessage::Input>();
      const auto* b = input ? input->event.as<InputEvent::Button>() : nullptr;
      return b && !b->down;
    });
  }));
  for (const ControlMessage& m : received()) {
    const auto* input = m.as<ControlMessage::Input>();
    const auto* b = input ? input->event.as<InputEvent::Button>() : nullptr;
    if (!b) continue;
    EXPECT_EQ(b->button, MouseButton::left);
    EXPECT_NEAR(*b->x, 0.25, 0.01);
    EXPECT_NEAR(*b->y, 0.75, 0.01);
  }

  // The host's picture changes: the window follows.
  host->turn = 1;
  ASSERT_TRUE(pictureTurned(1));

  // Capture blocked at the host: the picture stays, dimmed, under the text.
  ASSERT_TRUE(host->sendToViewer(ControlMessage::CaptureBlocked{}));
  ASSERT_TRUE(waitUntil([&] { return session->statusView()->isVisible(); }));
  EXPECT_EQ(session->statusView()->text(),
            "The computer is waiting for someone there to allow screen recording again.");
  EXPECT_TRUE(session->screenView()->captureShortcuts());
  QImage blocked;
  ASSERT_TRUE(waitUntil([&] {
    blocked = onScreen();
    const QRgb dimmed = at(blocked, {300, 100});  // white under 60 % black
    return std::abs(qRed(dimmed) - 102) <= 20 && std::abs(qGreen(dimmed) - 102) <= 20;
  }));
  shot("capture-blocked");
  ASSERT_TRUE(host->sendToViewer(ControlMessage::CaptureResumed{}));
  ASSERT_TRUE(waitUntil([&] { return !session->statusView()->isVisible(); }));

  // The panel, open over the picture.
  session->togglePopover();
  ASSERT_TRUE(waitUntil(
      [&] { return session->popover()->windowHandle() && session->popover()->windowHandle()->isExposed(); }));
  {
    session->popover()->repaint();
    window->repaint();
    const QRect area = QRect(window->mapToGlobal(QPoint(0, 0)), window->size())
                           .united(QRect(session->popover()->pos(), session->popover()->size()));
    test::saveScreenshot(test::grabScreen(area), "session-window-panel" + scaleSuffix());
  }
  session->togglePopover();
  ASSERT_TRUE(waitUntil([&] { return !session->popover()->isVisible(); }));

  // The host ends the session: the text with both buttons, which take the clicks.
  host->service->endSession(true);
  ASSERT_TRUE(waitUntil([&] { return session->statusView()->ended(); }));
  EXPECT_EQ(session->statusView()->text(), "The computer ended the session.");
  ASSERT_TRUE(waitUntil([&] { return session->statusView()->reconnectButton()->isVisible(); }));
  shot("ended");

  // "Reconnect" to a host whose media does not start this time: the window
  // says it is connecting, until the deadline lets a new session try.
  host->stallNext = 1;
  host->turn = 2;
  QTest::mouseClick(session->statusView()->reconnectButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return v.connection() && v.connection()->phase == Phase::negotiating(); }));
  ASSERT_TRUE(waitUntil([&] { return session->statusView()->text() == "Connecting\u2026"; }));
  EXPECT_FALSE(session->statusView()->ended());
  shot("connecting");
  viewerTimers.advance(ViewerService::kConnectDeadline);
  ASSERT_TRUE(waitUntil([&] { return session->statusView()->text() == "Waiting for the computer\u2026"; }));
  shot("waiting");
  viewerTimers.advance(ViewerService::kReconnectPause);
  ASSERT_TRUE(
      waitUntil([&] { return v.connection() && v.connection()->phase == Phase::connected(); }, 20000));
  ASSERT_TRUE(pictureTurned(2));
  EXPECT_FALSE(session->statusView()->isVisible());

  // Closing the window leaves the session; the host hears the "bye".
  session->close();
  EXPECT_FALSE(v.connection());
  ASSERT_TRUE(waitUntil([&] { return !host->service->active(); }));
  session.reset();
}

}  // namespace
}  // namespace qm
