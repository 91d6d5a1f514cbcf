#include "host/ui/HomeFrameKeeper.h"

namespace qm::home {

void FrameKeeper::keep(QPoint frame) {
  kept_ = frame;
}

void FrameKeeper::sent(QPoint content, QPoint frame) {
  remember(content);
  remember(frame);
}

void FrameKeeper::remember(QPoint p) {
  sent_.removeOne(p);
  sent_.append(p);
  if (sent_.size() > kRemembered) sent_.removeFirst();
}

std::optional<QPoint> FrameKeeper::reported(QPoint content, QPoint frame) {
  if (!kept_ || frame == *kept_) return std::nullopt;
  if (sent_.contains(content) || sent_.contains(frame)) return kept_;
  kept_ = frame;
  return std::nullopt;
}

std::optional<QPoint> FrameKeeper::resized(QPoint frame) const {
  if (!kept_ || frame == *kept_) return std::nullopt;
  return kept_;
}

}  // namespace qm::home
