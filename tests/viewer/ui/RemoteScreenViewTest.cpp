// The remote screen offscreen: the picture's path from decoded frames to
// pixels, and local mouse, wheel and keys turned into the host's events.
#include "viewer/ui/RemoteScreenView.h"

#include "../TestPattern.h"
#include "core/MacKeyTable.h"
#include "support/Screenshot.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>

// Readable test output for texts.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace qm {
namespace {

using test::PatternColor;
using test::waitUntil;

// A track that hands its frames to whatever sink the view sets.
class SinkTrack final : public RemoteVideoTrack {
 public:
  QString id() const override { return QStringLiteral("screen"); }
  void setSink(std::shared_ptr<VideoFrameSink> s) override {
    sink = std::move(s);
    ++sinkChanges;
  }
  void push(std::shared_ptr<const I420Frame> frame) {
    if (sink) sink->pushFrame(std::move(frame));
  }
  std::shared_ptr<VideoFrameSink> sink;
  int sinkChanges = 0;
};

QString describe(const InputEvent& e) {
  return std::visit(
      Overloaded{
          [](const InputEvent::MoveTo& m) { return QStringLiteral("move %1 %2").arg(m.x).arg(m.y); },
          [](const InputEvent::MoveBy& m) { return QStringLiteral("by %1 %2").arg(m.dx).arg(m.dy); },
          [](const InputEvent::Button& b) {
            QString s = QStringLiteral("%1 %2").arg(mouseButtonName(b.button), b.down ? "down" : "up");
            if (b.x) s += QStringLiteral(" %1 %2").arg(*b.x).arg(*b.y);
            return s;
          },
          [](const InputEvent::Scroll& s) { return QStringLiteral("scroll %1 %2").arg(s.dx).arg(s.dy); },
          [](const InputEvent::Key& k) {
            return QStringLiteral("key %1 %2").arg(k.code).arg(k.down ? "down" : "up");
          },
          [](const InputEvent::Text& t) { return "text " + t.text; },
      },
      e.value);
}

// The view in a window beside a line edit (something else to focus), with
// every report written to one log.
class ScreenFixture : public ::testing::Test {
 protected:
  ScreenFixture() {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    other = new QLineEdit(&window);
    view = new RemoteScreenView(time, &window);
    view->setFixedSize(1280, 720);
    layout->addWidget(other);
    layout->addWidget(view);
    view->onInput = [this](const InputEvent& e) { log.append(describe(e)); };
    view->onPaste = [this](const QString& text) {
      log.append("paste " + text);
      return pasteTaken;
    };
    view->onCopy = [this] { log.append("copy"); };
  }
  void showAndActivate() {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, qm::test::kWindowMs));
  }
  // A frame through the track, waited for until it is on screen.
  void showFrame(std::shared_ptr<I420Frame> frame) {
    QSignalSpy painted(view, &RemoteScreenView::framePainted);
    const quint64 serial = view->presenter().framesPushed() + 1;
    track->push(std::move(frame));
    ASSERT_TRUE(
        waitUntil([&] { return view->presenter().framesConverted() >= serial && !painted.isEmpty(); }));
  }
  QStringList take() { return std::exchange(log, {}); }

  void key(QEvent::Type type, int evdev, Qt::KeyboardModifiers mods = {}, int qtKey = 0,
           bool repeat = false) {
    QKeyEvent e(type, qtKey, mods, quint32(evdev + 8), 0, 0, QString(), repeat);
    QApplication::sendEvent(view, &e);
  }
  // A press as Qt delivers it: first the shortcut check, then the key itself
  // unless the view claimed it... or a shortcut of the window took it.
  bool shortcutOverride(int evdev, Qt::KeyboardModifiers mods, int qtKey) {
    QKeyEvent e(QEvent::ShortcutOverride, qtKey, mods, quint32(evdev + 8), 0, 0);
    e.ignore();
    QApplication::sendEvent(view, &e);
    return e.isAccepted();
  }

  test::VirtualTime time;
  QWidget window;
  QLineEdit* other;
  RemoteScreenView* view;
  std::shared_ptr<SinkTrack> track = std::make_shared<SinkTrack>();
  QStringList log;
  bool pasteTaken = true;  // what onPaste answers
};

TEST_F(ScreenFixture, PictureIsFittedOnBlackBandsAndPointsAreFractionsOfIt) {
  showAndActivate();
  view->attach(track);
  EXPECT_EQ(view->videoRect(), QRectF(0, 0, 1280, 720));  // no frame yet: the whole view
  QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(320, 180));
  EXPECT_EQ(take(), (QStringList{"left down 0.25 0.25", "left up 0.25 0.25"}));

  showFrame(test::patternFrame(1280, 1024));
  EXPECT_EQ(view->videoSize(), QSizeF(1280, 1024));
  EXPECT_EQ(view->videoRect(), QRectF(190, 0, 900, 720));
  EXPECT_EQ(view->shownPicture().size(), QSize(900, 720));  // converted at its size on screen
  const QImage shot = view->grab().toImage();
  test::saveScreenshot(shot, "remote-screen-bands");
  EXPECT_TRUE(test::isBlack(shot.pixel(100, 360)));
  EXPECT_TRUE(test::isBlack(shot.pixel(1200, 360)));
  EXPECT_EQ(test::classify(shot.pixel(190 + 225, 180)), PatternColor::red);
  EXPECT_EQ(test::classify(shot.pixel(190 + 675, 180)), PatternColor::green);
  EXPECT_EQ(test::classify(shot.pixel(190 + 675, 540)), PatternColor::blue);
  EXPECT_EQ(test::classify(shot.pixel(190 + 225, 540)), PatternColor::white);

  // A click in a band is sent, on the picture's nearest edge.
  QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(100, 360));
  EXPECT_EQ(take(), (QStringList{"left down 0 0.5", "left up 0 0.5"}));
}

TEST_F(ScreenFixture, OneToOneIsPixelForPixelAndAResizeConvertsTheLastFrameAgain) {
  showAndActivate();
  view->attach(track);
  // Grey one-pixel stripes in the top left: they survive only unscaled.
  auto frame = test::patternFrame(1280, 720);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) frame->y[size_t(y) * frame->strideY + x] = (x % 2) ? 235 : 16;
    for (int x = 0; x < 20; ++x) {
      frame->u[size_t(y / 2) * frame->strideU + x] = 128;
      frame->v[size_t(y / 2) * frame->strideV + x] = 128;
    }
  }
  showFrame(frame);
  const QImage shot = view->grab().toImage();
  for (int x = 0; x < 40; ++x) {
    const int gray = qGray(shot.pixel(x, 10));
    EXPECT_TRUE((x % 2) ? gray > 200 : gray < 60) << "x " << x << " gray " << gray;
  }

  view->setFixedSize(640, 360);
  ASSERT_TRUE(waitUntil([&] { return view->shownPicture().size() == QSize(640, 360); }));
  EXPECT_EQ(view->presenter().framesPushed(), 1u);
  EXPECT_EQ(test::classify(view->grab().toImage().pixel(480, 270)), PatternColor::blue);
}

TEST(FramePresenter, KeepsOnlyTheNewestFrameAndNotifiesOncePerTake) {
  std::atomic<int> ready{0};
  FramePresenter presenter([&] { ++ready; });
  presenter.setViewSize({640, 360});
  for (int i = 1; i <= 60; ++i) presenter.pushFrame(test::patternFrame(320, 180, i % 4, i));
  // However many frames came, one notification waits for one take.
  ASSERT_TRUE(waitUntil([&] { return ready.load() >= 1; }));
  ASSERT_TRUE(waitUntil([&] { return presenter.framesConverted() >= 1; }));
  std::optional<FramePresenter::Picture> picture;
  ASSERT_TRUE(waitUntil([&] {
    if (auto p = presenter.take()) picture = p;
    return picture && picture->serial == 60;
  }));
  EXPECT_LE(ready.load(), 60);
  EXPECT_LE(presenter.framesConverted(), presenter.framesPushed());
  EXPECT_EQ(picture->frameTimestampUs, 60);
  EXPECT_EQ(picture->image.size(), QSize(640, 360));
  EXPECT_EQ(test::classify(picture->image.pixel(100, 50)), test::patternColorAt(0, 60 % 4));

  // Nothing new: nothing to take, and no notification runs meanwhile.
  const int before = ready.load();
  EXPECT_FALSE(presenter.take());
  EXPECT_EQ(ready.load(), before);

  // A malformed frame is dropped.
  auto bad = test::patternFrame(64, 64);
  bad->y.resize(10);
  presenter.pushFrame(bad);
  EXPECT_EQ(presenter.framesPushed(), 60u);
  presenter.clear();
  EXPECT_FALSE(presenter.take());
}

// Minor page faults of the whole process so far: each page of fresh memory
// costs one the first time it is written.
long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

TEST(FramePresenter, TheFirstPicturesMemoryIsWrittenBeforeTheFirstFrameComes) {
  // As the program's allocator does: a picture-sized block is fresh memory
  // of its own.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  FramePresenter presenter([] {});
  presenter.setViewSize({1920, 1080});
  ASSERT_TRUE(waitUntil([&] { return presenter.picturesPrepared() == 1; }));
  const auto frame = test::patternFrame(1920, 1080, 0, 1);
  const long before = minorFaults();
  presenter.pushFrame(frame);
  ASSERT_TRUE(waitUntil([&] { return presenter.framesConverted() == 1; }));
  // Its 8 MB picture alone would be 2025 new pages.
  EXPECT_LT(minorFaults() - before, 500);
  const auto picture = presenter.take();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->image.size(), QSize(1920, 1080));
  EXPECT_EQ(test::classify(picture->image.pixel(480, 270)), test::patternColorAt(0));
}

TEST(FramePresenter, APictureTakenIsNeverWrittenOverWhileNewerOnesWait) {
  FramePresenter presenter([] {});
  presenter.setViewSize({320, 180});
  presenter.pushFrame(test::patternFrame(320, 180, 0, 1));
  std::optional<FramePresenter::Picture> shown;
  ASSERT_TRUE(waitUntil([&] { return (shown = presenter.take()).has_value(); }));
  const QImage before = shown->image.copy();
  // Each newer frame is converted while the one before still waits to be
  // taken: the presenter writes over the waiting picture, never the shown one.
  for (int i = 2; i <= 30; ++i) {
    presenter.pushFrame(test::patternFrame(320, 180, i % 4, i));
    ASSERT_TRUE(waitUntil([&] { return presenter.framesConverted() >= quint64(i); }));
  }
  const auto latest = presenter.take();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->serial, 30u);
  EXPECT_EQ(test::classify(latest->image.pixel(100, 50)), test::patternColorAt(0, 30 % 4));
  EXPECT_EQ(shown->image, before);
  EXPECT_NE(latest->image.constBits(), shown->image.constBits());
}

TEST_F(ScreenFixture, ButtonsFocusMovesDragsAndWheel) {
  showAndActivate();
  {
    QWidget front;
    front.show();
    front.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&front, qm::test::kWindowMs));
    QTest::mouseMove(view, QPoint(640, 360));
    EXPECT_EQ(take(), QStringList{});  // plain moves only in the active window
  }
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, qm::test::kWindowMs));
  other->setFocus();
  QTest::mousePress(view, Qt::RightButton, {}, QPoint(640, 360));
  QTest::mouseRelease(view, Qt::RightButton, {}, QPoint(640, 360));
  EXPECT_TRUE(other->hasFocus());  // only the left button takes the keyboard
  QTest::mouseClick(view, Qt::MiddleButton, {}, QPoint(320, 180));
  QTest::mouseClick(view, Qt::BackButton, {}, QPoint(1280, 720));
  EXPECT_EQ(take(), (QStringList{"right down 0.5 0.5", "right up 0.5 0.5", "middle down 0.25 0.25",
                                 "middle up 0.25 0.25", "middle down 1 1", "middle up 1 1"}));

  QTest::mouseMove(view, QPoint(320, 360));
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(320, 360));
  EXPECT_TRUE(view->hasFocus());
  // A drag that leaves the window keeps sending moves, on the edge.
  QMouseEvent drag(QEvent::MouseMove, QPointF(5000, 360), view->mapToGlobal(QPointF(5000, 360)), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(view, &drag);
  QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(1279, 360));
  EXPECT_EQ(take(), (QStringList{"move 0.25 0.5", "left down 0.25 0.5", "move 1 0.5",
                                 QStringLiteral("left up %1 0.5").arg(1279.0 / 1280)}));

  auto wheel = [&](QPoint pixel, QPoint angle) {
    QWheelEvent e(QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), pixel, angle, Qt::NoButton, {},
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &e);
  };
  wheel({}, {0, 120});
  wheel({0, -7}, {0, -84});
  EXPECT_EQ(take(), (QStringList{"scroll 0 10", "scroll 0 -7"}));
}

TEST_F(ScreenFixture, CapturedShortcutsGoToTheHostWithPasteAndCopy) {
  showAndActivate();
  view->setFocus();
  QGuiApplication::clipboard()->setText("local text");
  key(QEvent::KeyPress, KEY_LEFTCTRL, Qt::ControlModifier, Qt::Key_Control);
  // Claimed at the shortcut check, so no shortcut of the application acts.
  EXPECT_TRUE(shortcutOverride(KEY_V, Qt::ControlModifier, Qt::Key_V));
  key(QEvent::KeyPress, KEY_V, Qt::ControlModifier, Qt::Key_V);
  key(QEvent::KeyRelease, KEY_V, Qt::ControlModifier, Qt::Key_V);
  EXPECT_EQ(take(), (QStringList{"key 59 down", "paste local text", "key 9 down", "key 9 up"}));

  key(QEvent::KeyPress, KEY_C, Qt::ControlModifier, Qt::Key_C);
  key(QEvent::KeyRelease, KEY_C, Qt::ControlModifier, Qt::Key_C);
  key(QEvent::KeyPress, KEY_X, Qt::ControlModifier, Qt::Key_X);
  EXPECT_EQ(take(), (QStringList{"key 8 down", "key 8 up", "key 7 down", "key 7 up"}));
  time.advance(RemoteScreenView::kCopyDelay - 1ms);
  EXPECT_EQ(take(), QStringList{});
  time.advance(1ms);
  EXPECT_EQ(take(), (QStringList{"copy", "copy"}));

  // Ctrl+W is the host's too while captured.
  EXPECT_TRUE(shortcutOverride(KEY_W, Qt::ControlModifier, Qt::Key_W));
  key(QEvent::KeyPress, KEY_W, Qt::ControlModifier, Qt::Key_W);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(take(), (QStringList{"key 13 down", "key 13 up"}));

  // A text the window could not send: no V at all, neither down nor up.
  pasteTaken = false;
  key(QEvent::KeyPress, KEY_V, Qt::ControlModifier, Qt::Key_V);
  key(QEvent::KeyRelease, KEY_V, Qt::ControlModifier, Qt::Key_V);
  EXPECT_EQ(take(), QStringList{"paste local text"});

  // Nothing on the clipboard: only the keys.
  QGuiApplication::clipboard()->clear();
  key(QEvent::KeyPress, KEY_V, Qt::ControlModifier, Qt::Key_V);
  EXPECT_EQ(take(), (QStringList{"key 9 down", "key 9 up"}));

  // A copy still pending when the view goes asks nothing.
  key(QEvent::KeyPress, KEY_C, Qt::ControlModifier, Qt::Key_C);
  take();
  delete view;
  view = nullptr;
  time.advance(RemoteScreenView::kCopyDelay);
  EXPECT_EQ(take(), QStringList{});
}

TEST_F(ScreenFixture, NotCapturedCtrlWClosesTheWindowAndOtherKeysArePlainKeys) {
  showAndActivate();
  view->setFocus();
  view->setCaptureShortcuts(false);
  EXPECT_FALSE(shortcutOverride(KEY_V, Qt::ControlModifier, Qt::Key_V));
  EXPECT_FALSE(shortcutOverride(KEY_W, Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W));
  key(QEvent::KeyPress, KEY_W, Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W);
  key(QEvent::KeyRelease, KEY_W, Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W);
  key(QEvent::KeyPress, KEY_C, Qt::ControlModifier, Qt::Key_C);
  key(QEvent::KeyRelease, KEY_C, Qt::ControlModifier, Qt::Key_C);
  time.advance(RemoteScreenView::kCopyDelay);
  EXPECT_EQ(take(), (QStringList{"key 13 down", "key 13 up", "key 8 down", "key 8 up"}));
  EXPECT_TRUE(window.isVisible());

  // Tab moves the focus on while keys do not go to the host.
  key(QEvent::KeyPress, KEY_TAB, {}, Qt::Key_Tab);
  EXPECT_FALSE(view->hasFocus());
  EXPECT_EQ(take(), QStringList{});
  view->setFocus();

  // Ctrl+W on an AZERTY keyboard is the key at the Z position: the
  // character decides, as the shortcut does.
  EXPECT_TRUE(shortcutOverride(KEY_Z, Qt::ControlModifier, Qt::Key_W));
  key(QEvent::KeyPress, KEY_Z, Qt::ControlModifier, Qt::Key_W);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(take(), QStringList{});
}

TEST_F(ScreenFixture, LosingTheKeyboardReleasesModifiersKeysAndButtons) {
  showAndActivate();
  view->setFocus();
  key(QEvent::KeyPress, KEY_LEFTALT, Qt::AltModifier, Qt::Key_Alt);
  key(QEvent::KeyPress, KEY_RIGHTMETA, Qt::AltModifier | Qt::MetaModifier, Qt::Key_Meta);
  key(QEvent::KeyPress, KEY_A, Qt::AltModifier | Qt::MetaModifier, Qt::Key_A);
  key(QEvent::KeyPress, KEY_A, Qt::AltModifier | Qt::MetaModifier, Qt::Key_A, true);
  QTest::mousePress(view, Qt::RightButton, {}, QPoint(640, 360));
  EXPECT_EQ(take(),
            (QStringList{"key 58 down", "key 54 down", "key 0 down", "key 0 down", "right down 0.5 0.5"}));
  EXPECT_EQ(view->heldModifierCodes(), (QSet<quint16>{58, 54}));

  other->setFocus();
  EXPECT_EQ(take(), (QStringList{"key 0 up", "right up", "key 54 up", "key 58 up"}));
  EXPECT_TRUE(view->heldModifierCodes().isEmpty());
  // The late releases change nothing more on the host.
  key(QEvent::KeyRelease, KEY_LEFTALT, {}, Qt::Key_Alt);
  EXPECT_EQ(take(), QStringList{});

  // Keys the host has no code for are dropped.
  view->setFocus();
  key(QEvent::KeyPress, KEY_BRIGHTNESSUP, {}, 0);
  QKeyEvent synthetic(QEvent::KeyPress, Qt::Key_A, {}, "a");
  QApplication::sendEvent(view, &synthetic);
  EXPECT_EQ(take(), QStringList{});
}

TEST_F(ScreenFixture, ANewTrackReplacesTheOldOneAndDetachingStopsFrames) {
  showAndActivate();
  view->attach(track);
  showFrame(test::patternFrame(320, 240));
  auto second = std::make_shared<SinkTrack>();
  view->attach(second);
  EXPECT_FALSE(track->sink);
  EXPECT_TRUE(second->sink);
  view->detachTrack();
  EXPECT_FALSE(second->sink);
  EXPECT_FALSE(view->track());
  EXPECT_FALSE(view->shownPicture().isNull());  // the last picture stays until a new one
}

}  // namespace
}  // namespace qm
