#include "host/ClipboardTracker.h"

#include <algorithm>

namespace qm {

ClipboardTracker::ClipboardTracker(ClipboardPort& port) : port_(port), lastChange_(port.changeCount()) {}

std::optional<QString> ClipboardTracker::poll() {
  if (port_.changeCount() == lastChange_) return std::nullopt;
  lastChange_ = port_.changeCount();
  ClipboardPort::Content content = port_.content();
  if (content.own) return std::nullopt;  // the viewer's own text
  return content.text;
}

void ClipboardTracker::write(const QString& text) {
  port_.setText(text);
  lastChange_ = port_.changeCount();
}

ClipboardTracker::Snapshot ClipboardTracker::read() const {
  // The count first: a change that lands between the two reads is then seen
  // again by poll() rather than lost.
  Snapshot snapshot;
  snapshot.changeCount = port_.changeCount();
  snapshot.text = port_.text();
  return snapshot;
}

void ClipboardTracker::markSeen(qint64 changeCount) {
  lastChange_ = std::max(lastChange_, changeCount);
}

}  // namespace qm
