#pragma once

#include "host/DisplayPort.h"
#include "host/FocusSource.h"

#include <QObject>
#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace qm {

// Tells the owner whether a text field has the keyboard focus and where its
// caret is, normalised to the display that receives the viewer's input, so
// that the viewer can bring up its keyboard and keep the caret in view. It
// polls four times a second on a thread of its own (named after the
// application id + ".focus") and reports on the owner's thread, only when the
// value changed enough to matter.
//
// A poll waits for other programs. Destroying the watcher never waits for
// one: its thread finishes the poll it is in, reports nothing more, and ends
// by itself.
class TextFocusWatcher : public QObject {
  Q_OBJECT
 public:
  struct Focus {
    bool active = false;
    // 0..1 across the display, origin top left; not clamped, so a field
    // partly off the display reaches below 0 or above 1.
    std::optional<QRectF> rect;
    friend bool operator==(const Focus&, const Focus&) = default;
  };
  using SourceFactory = std::function<std::unique_ptr<FocusSource>()>;

  static constexpr auto kInterval = std::chrono::milliseconds(250);

  // `makeSource` runs on the watcher's thread, before the first poll.
  TextFocusWatcher(DisplayPort& displays, DisplayId displayID, SourceFactory makeSource,
                   QObject* parent = nullptr);
  ~TextFocusWatcher() override;

  // Called on the owner's thread with every report; set before start().
  std::function<void(const Focus&)> onChange;

  // First poll 250 ms from now, then every 250 ms.
  void start();
  // No poll and no report after this returns.
  void stop();
  // Rectangles are normalised to `id` from the next poll on.
  void setDisplay(DisplayId id);

  // One poll, on the calling thread: what the thread's timer does each tick.
  void poll();

  // Polling threads that have not ended yet, those of destroyed watchers
  // included.
  static int runningThreads();

  // The pure parts, public for tests.
  static Focus focusFor(const std::optional<FocusedElement>& element, const std::optional<QRect>& display);
  static bool isNearlyEqual(const Focus& a, const Focus& b);

 private:
  struct Poller;  // what a poll uses; shared with the polling thread
  class Worker;
  std::shared_ptr<Poller> poller_;
  QThread* thread_;  // ends and goes by itself after the watcher
  Worker* worker_;   // lives on thread_
};

}  // namespace qm
