#include "viewer/ui/FramePresenter.h"

#include "core/StageTrace.h"
#include "viewer/ui/RemoteInput.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qm {
namespace {

// Pictures kept for reuse: the one on screen and the one being written or
// waiting to be shown.
constexpr size_t kPoolSize = 2;

// The frame fitted into the view, in whole device pixels; the frame's own
// size while the view's size is unknown.
QSize fitted(const I420Frame& frame, QSize view) {
  const QSize own(frame.width, frame.height);
  if (view.isEmpty()) return own;
  const QSizeF fit = RemoteInput::videoRect(QSizeF(view), QSizeF(own)).size();
  return QSize(std::max(1, int(std::lround(fit.width()))), std::max(1, int(std::lround(fit.height()))));
}

}  // namespace

FramePresenter::FramePresenter(std::function<void()> ready)
    : ready_(std::move(ready)), thread_([this] { run(); }) {}

FramePresenter::~FramePresenter() {
  stop();
}

void FramePresenter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FramePresenter::pushFrame(std::shared_ptr<const I420Frame> frame) {
  if (!frame || !frame->isWellFormed()) return;
  {
    std::lock_guard lock(mutex_);
    last_ = frame;
    pending_ = std::move(frame);
    pendingSerial_ = lastSerial_ = ++pushed_;
  }
  wake_.notify_one();
}

void FramePresenter::setViewSize(QSize devicePixels, qreal devicePixelRatio) {
  {
    std::lock_guard lock(mutex_);
    if (devicePixels == viewSize_ && devicePixelRatio == devicePixelRatio_) return;
    viewSize_ = devicePixels;
    devicePixelRatio_ = devicePixelRatio;
    if (viewSize_.isEmpty()) return;
    if (!last_) {
      // No frame yet: the memory of the first picture is made ready now,
      // while the connection is still being set up.
      prepareFor_ = viewSize_;
    } else {
      if (pending_) return;
      pending_ = last_;
      pendingSerial_ = lastSerial_;
    }
  }
  wake_.notify_one();
}

std::optional<FramePresenter::Picture> FramePresenter::take() {
  std::lock_guard lock(mutex_);
  notified_ = false;
  return std::exchange(picture_, std::nullopt);
}

void FramePresenter::clear() {
  std::lock_guard lock(mutex_);
  ++generation_;
  pending_.reset();
  last_.reset();
  picture_.reset();
  notified_ = false;
}

void FramePresenter::run() {
  for (;;) {
    std::shared_ptr<const I420Frame> frame;
    quint64 serial = 0, generation = 0;
    QSize view;
    qreal dpr = 1;
    {
      std::unique_lock lock(mutex_);
      // A hidden view (no size) converts nothing; its last frame waits.
      wake_.wait(lock,
                 [&] { return stopping_ || (pending_ && !viewSize_.isEmpty()) || !prepareFor_.isEmpty(); });
      if (stopping_) return;
      const QSize prepareFor = std::exchange(prepareFor_, QSize());
      if (!pending_ || viewSize_.isEmpty()) {
        lock.unlock();
        prepare(prepareFor);
        continue;
      }
      frame = std::move(pending_);
      serial = pendingSerial_;
      generation = generation_;
      view = viewSize_;
      dpr = devicePixelRatio_;
    }
    QImage image = convert(*frame, fitted(*frame, view));
    image.setDevicePixelRatio(dpr);  // not shared yet: no copy
    keep(image);
    bool notify = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (generation != generation_) continue;  // cleared meanwhile
      picture_ = Picture{std::move(image), QSize(frame->width, frame->height), frame->timestampUs, serial};
      notify = !std::exchange(notified_, true);
    }
    ++converted_;
    stageTrace::mark(stageTrace::kFrameConverted, serial);
    if (notify && ready_) ready_();
  }
}

void FramePresenter::prepare(QSize view) {
  // Freshly mapped memory is dear the first time it is written (its pages
  // are made then): the first picture's 8 MB and its scaled planes took
  // longer than the conversion itself, on the connection's road to its
  // first picture. Written here, before the first frame, the conversion
  // finds them ready. A picture can take at most the view's size.
  if (!pool_.empty() || view.isEmpty()) return;
  const size_t bytes = size_t(view.width()) * size_t(view.height()) * 4;
  if (warmBytes_ < bytes) {
    warm_.reset(new uint8_t[bytes]);
    std::memset(warm_.get(), 0, bytes);
    warmBytes_ = bytes;
  }
  const size_t cw = size_t(view.width() + 1) / 2, ch = size_t(view.height() + 1) / 2;
  scaled_.resize(std::max(scaled_.size(), size_t(view.width()) * size_t(view.height()) + 2 * cw * ch));
  ++prepared_;
}

QImage FramePresenter::freeImage(QSize size) {
  std::erase_if(pool_, [&](const QImage& image) { return image.size() != size; });
  // One that no picture shares any more (waiting or on screen) is written in
  // place: taken out of the pool while it is written, so nothing copies it.
  auto detached = [&]() -> QImage {
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
      if (it->isDetached()) {
        QImage image = std::move(*it);
        pool_.erase(it);
        return image;
      }
    }
    return {};
  };
  if (QImage image = detached(); !image.isNull()) return image;
  if (pool_.size() >= kPoolSize) {
    // One picture is on screen and the other still waits to be taken: the
    // frame about to be converted is newer, so it is written over the
    // waiting one rather than into a third 1080p picture.
    std::lock_guard lock(mutex_);
    picture_.reset();
  }
  if (QImage image = detached(); !image.isNull()) return image;
  const size_t bytes = size_t(size.width()) * size_t(size.height()) * 4;
  if (warm_ && warmBytes_ >= bytes) {
    // The memory prepare() wrote, now the picture's own.
    uint8_t* data = warm_.release();
    warmBytes_ = 0;
    return QImage(
        data, size.width(), size.height(), qsizetype(size.width()) * 4, QImage::Format_RGB32,
        [](void* p) { delete[] static_cast<uint8_t*>(p); }, data);
  }
  return QImage(size, QImage::Format_RGB32);
}

void FramePresenter::keep(const QImage& image) {
  if (pool_.size() < kPoolSize) pool_.push_back(image);
}

QImage FramePresenter::convert(const I420Frame& f, QSize target) {
  QImage out = freeImage(target);
  // Little-endian ARGB from libyuv is QImage's RGB32 (opaque alpha).
  if (target == QSize(f.width, f.height)) {
    libyuv::I420ToARGB(f.dataY(), f.strideY, f.dataU(), f.strideU, f.dataV(), f.strideV, out.bits(),
                       int(out.bytesPerLine()), f.width, f.height);
    return out;
  }
  // Scaled in I420 first (a box filter keeps small text readable when
  // shrinking), so that only the picture's own pixels are converted.
  const int w = target.width(), h = target.height();
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  scaled_.resize(size_t(w) * h + 2 * size_t(cw) * ch);
  uint8_t* y = scaled_.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(cw) * ch;
  libyuv::I420Scale(f.dataY(), f.strideY, f.dataU(), f.strideU, f.dataV(), f.strideV, f.width, f.height, y,
                    w, u, cw, v, cw, w, h, libyuv::kFilterBox);
  libyuv::I420ToARGB(y, w, u, cw, v, cw, out.bits(), int(out.bytesPerLine()), w, h);
  return out;
}

}  // namespace qm
