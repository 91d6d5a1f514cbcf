#pragma once

#include "core/VideoFrame.h"

#include <QImage>
#include <QSize>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm {

// Turns the decoded frames of the host's video into pictures ready to be
// drawn one to one: each frame is scaled and converted from I420 to RGB in a
// single step, at the size the picture takes on the screen (in device
// pixels), on a thread of its own. Only the newest frame is kept: a frame
// that arrives before the previous one was converted replaces it, and a
// picture not yet drawn is replaced by a newer one, so nothing queues up
// however slow the screen is. A view size that comes before any frame has
// the first picture's memory written at once, so that the first frame
// (a connection's first picture) finds it ready.
//
// Threads: pushFrame() on the decoder's thread; everything else on the
// thread that shows the pictures. `ready` runs on the presenter's own thread
// once per new picture, and not again until take() has collected it.
class FramePresenter final : public VideoFrameSink {
 public:
  struct Picture {
    QImage image;                 // in device pixels, exactly the picture's size on screen
    QSize frameSize;              // the frame it came from
    qint64 frameTimestampUs = 0;  // when the frame was decoded (monotonic clock)
    quint64 serial = 0;           // counts frames pushed, from 1
  };

  explicit FramePresenter(std::function<void()> ready);
  ~FramePresenter() override;
  FramePresenter(const FramePresenter&) = delete;
  FramePresenter& operator=(const FramePresenter&) = delete;

  void pushFrame(std::shared_ptr<const I420Frame> frame) override;

  // The area the picture is fitted into, in device pixels, and the device
  // pixels per point that the pictures are marked with (so that they draw
  // pixel for pixel). A change converts the last frame again. An empty size
  // (a hidden view) converts nothing until a size comes.
  void setViewSize(QSize devicePixels, qreal devicePixelRatio = 1);
  // The newest picture not yet taken, if any.
  std::optional<Picture> take();
  // Forgets the last frame and picture (the track went away).
  void clear();
  // Stops the thread: no `ready` after this returns. Also done by the destructor.
  void stop();

  // Frames pushed and frames converted so far.
  quint64 framesPushed() const { return pushed_; }
  quint64 framesConverted() const { return converted_; }
  // Times memory was made ready for a first picture before it came.
  quint64 picturesPrepared() const { return prepared_; }

 private:
  void run();
  void prepare(QSize view);
  QImage convert(const I420Frame& frame, QSize target);
  QImage freeImage(QSize size);
  void keep(const QImage& image);

  const std::function<void()> ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::shared_ptr<const I420Frame> pending_;  // waiting to be converted
  std::shared_ptr<const I420Frame> last_;     // the newest frame seen, kept for a new size
  quint64 pendingSerial_ = 0;
  quint64 lastSerial_ = 0;
  quint64 generation_ = 0;  // moves on at clear()
  QSize viewSize_;
  QSize prepareFor_;  // a view size came before any picture
  qreal devicePixelRatio_ = 1;
  std::optional<Picture> picture_;  // converted, not yet taken
  bool notified_ = false;           // `ready` ran for picture_ and take() has not come yet
  bool stopping_ = false;
  // Only the presenter's thread touches these.
  std::vector<QImage> pool_;
  std::vector<uint8_t> scaled_;  // I420 planes at the target size
  // Written once before the first picture, which is then converted into it.
  std::unique_ptr<uint8_t[]> warm_;
  size_t warmBytes_ = 0;
  std::atomic<quint64> pushed_{0};
  std::atomic<quint64> converted_{0};
  std::atomic<quint64> prepared_{0};
  std::thread thread_;
};

}  // namespace qm
