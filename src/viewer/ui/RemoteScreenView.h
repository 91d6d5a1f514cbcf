#pragma once

#include "core/Clock.h"
#include "core/ControlMessage.h"
#include "core/PeerLink.h"
#include "viewer/ui/FramePresenter.h"
#include "viewer/ui/RemoteInput.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace qm {

// The host's screen in a session window: its video fitted and centred on
// black, and the local mouse, wheel and keyboard turned into input events for
// the host. Positions are fractions of the picture (0 to 1 from the top left)
// whatever the window's size. The view knows nothing of sessions: it reports
// through three callbacks, and the window decides what may be sent.
//
// Keys are read by their physical position (native scan code) and sent as
// the wire's key codes. While `captureShortcuts` is on, every key with Ctrl
// (the desktop's shortcut modifier) goes to the host as a press and an
// immediate release instead of acting here; Ctrl+V first hands the local
// clipboard text to `onPaste` (and is not sent when that refuses it), Ctrl+C
// and Ctrl+X ask `onCopy` 0.3 s later for the host's clipboard. While it is
// off, Ctrl+W closes the window.
//
// The picture: frames arrive on the decoder's thread, are converted to the
// size they take on screen by a FramePresenter, and are drawn pixel for pixel
// on the GUI thread; only the newest frame is ever kept.
class RemoteScreenView : public QWidget {
  Q_OBJECT
 public:
  // The size a session window creates it with, in points.
  static constexpr QSize kInitialSize{1280, 720};
  // The wait before asking for the host's clipboard after a copy or cut.
  static constexpr Duration kCopyDelay = 300ms;

  explicit RemoteScreenView(Scheduler& scheduler = Scheduler::system(), QWidget* parent = nullptr);
  ~RemoteScreenView() override;

  // Every input event the view produces.
  std::function<void(const InputEvent&)> onInput;
  // The local clipboard text, just before a captured Ctrl+V goes out. False:
  // the text did not reach the host, so neither does the Ctrl+V (the host
  // would paste what its clipboard held before).
  std::function<bool(const QString&)> onPaste;
  // kCopyDelay after a captured Ctrl+C or Ctrl+X.
  std::function<void()> onCopy;

  bool captureShortcuts() const { return captureShortcuts_; }
  void setCaptureShortcuts(bool on) { captureShortcuts_ = on; }

  // Shows `track`'s frames from now on (replacing an earlier track).
  void attach(std::shared_ptr<RemoteVideoTrack> track);
  // Stops showing the track; the last picture stays until a new one comes.
  void detachTrack();
  const std::shared_ptr<RemoteVideoTrack>& track() const { return track_; }

  // The size of the latest frame shown; zero before the first.
  QSizeF videoSize() const { return videoSize_; }
  // The picture's rectangle in the view.
  QRectF videoRect() const;
  // A position in the view as fractions of the picture, clamped to 0..1.
  QPointF normalizedPoint(const QPointF& position) const;

  // Lets go of every modifier the host holds for us, and also of held keys
  // and mouse buttons, so that nothing stays pressed on the host.
  void releaseHeldModifiers();
  const QSet<quint16>& heldModifierCodes() const { return input_.heldModifierCodes(); }

  // The picture on screen (device pixels), null before the first frame.
  QImage shownPicture() const { return shown_.image; }
  FramePresenter& presenter() { return *presenter_; }

 Q_SIGNALS:
  // A new picture of the host's video has been drawn; the time its frame was
  // decoded, in microseconds of the monotonic clock.
  void framePainted(qint64 frameTimestampUs);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void keyPressed(QKeyEvent* event);
  void keyReleased(QKeyEvent* event);
  // A key with the shortcut modifier while shortcuts go to the host.
  bool isCapturedShortcut(const QKeyEvent* event, quint16 code) const;
  void send(const std::vector<InputEvent>& events);
  void scheduleCopy();
  QSize deviceSize() const;
  void updateViewSize();
  void showNewPicture();

  Scheduler& scheduler_;
  bool captureShortcuts_ = true;
  std::shared_ptr<RemoteVideoTrack> track_;
  QSizeF videoSize_;
  RemoteInput input_;
  std::shared_ptr<FramePresenter> presenter_;
  FramePresenter::Picture shown_;
  std::vector<Timer> copies_;
};

}  // namespace qm
