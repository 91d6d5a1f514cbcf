/*
 * Tells late window manager answers from real moves by looking the reported corner or size up in
 * two short lists of what the program sent. The kept corner changes only when the program places
 * the window or a report matches nothing in the list.
 */
#include "host/ui/HomeFrameKeeper.h"

namespace qm::home {

void FrameKeeper::keep(QPoint frame) {
  kept_ = frame;
}

void FrameKeeper::sent(QPoint content, QPoint frame, QSize size) {
  remember(content);
  remember(frame);
  // Taking out an equal entry first makes a repeated size the newest again, so it holds one slot
  // and is dropped last.
  sentSizes_.removeOne(size);
  sentSizes_.append(size);
  if (sentSizes_.size() > kRemembered) sentSizes_.removeFirst();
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

std::optional<QSize> FrameKeeper::reportedSize(QSize size, QSize fitting) const {
  if (size == fitting || !sentSizes_.contains(size)) return std::nullopt;
  return fitting;
}

}  // namespace qm::home
