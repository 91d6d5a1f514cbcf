#pragma once

#include "host/InputSink.h"

#include <QPointF>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace qm::x11 {

class XConnection;

// Injects input with XTest. Events are posted in call order by a worker
// thread with its own connection, because typing text takes time: X has no
// event that carries a character, so each character is typed by lending a
// spare keycode its keysym, on a key type that keeps Caps Lock from changing
// it. A program reads the keymap when it gets to the change notice, which a
// busy one does long after the keys were sent; so a keycode keeps its
// character until the program has answered a ping sent after the keys (at
// most kAnswerWait is waited for that, and only when no other keycode is
// left). Calls return at once.
//
// Buttons are X buttons 1 (left), 2 (middle) and 3 (right); scroll steps are
// presses of buttons 4/5 (up/down) and 6/7 (left/right), one per 10 pixels,
// the size of one wheel notch of a viewer. X counts multiple clicks itself
// from event times, so the click count is not used. Keys are evdev codes;
// the X keycode is the evdev code + 8, and keycodes outside the server's
// range are dropped.
//
// What waits for the worker is bounded by what a person types or pastes in a
// few seconds (kMaxWaitingText, kMaxWaitingEvents). Past it, later events
// are dropped, in the order they came, until the worker has caught up; the
// release of a key or button whose press went out is never dropped, so that
// nothing stays held. The log says when dropping begins and how much was
// dropped once the worker has caught up.
class X11InputSink final : public InputSink {
 public:
  // Null when there is no X server or it lacks XTest.
  static std::unique_ptr<X11InputSink> create();
  ~X11InputSink() override;

  std::optional<QPointF> pointerLocation() override;
  void movePointer(QPointF to) override;
  void button(MouseButton button, bool down, QPointF at, int clickCount) override;
  void scroll(int vertical, int horizontal) override;
  double scrollStepPixels() const override { return kScrollStepPixels; }
  void key(int evdevCode, bool down) override;
  void typeText(const QString& text) override;
  Duration doubleClickInterval() override;

  // Returns once every event posted so far has been carried out.
  void flush();
  // Gives back, after the events posted so far, the lent keycodes whose keys
  // were handled, as a pause in typing does.
  void giveBackHandled();

  static constexpr double kScrollStepPixels = 10;
  // How long a new key mapping stands before its keys.
  static constexpr auto kMappingSettle = std::chrono::milliseconds(12);
  // How long handled lent keycodes keep their characters after the last
  // text, for more of the same.
  static constexpr auto kBorrowedKeep = std::chrono::seconds(2);
  // How long typing waits for a busy program to handle earlier keys when
  // every keycode is still in its use.
  static constexpr auto kAnswerWait = std::chrono::seconds(5);
  // The most text waiting to be typed, in UTF-16 units: the longest text a
  // viewer sends at once.
  static constexpr qsizetype kMaxWaitingText = InputEvent::kMaxTextUnits;
  // The most events waiting: that text all line breaks, each a key pressed
  // and released.
  static constexpr size_t kMaxWaitingEvents = 2 * size_t(kMaxWaitingText);

 private:
  struct Borrowed;
  // A button (its X number) or a key (its evdev code).
  using Control = std::pair<bool, int>;
  struct Op {
    std::function<void(XConnection&)> run;
    qsizetype text = 0;                // UTF-16 units typed; text is not worth a wait when going away
    std::optional<Control> control{};  // pressed or released
    bool down = false;
  };
  enum class Queued { yes, dropped, firstDropped };
  X11InputSink(std::unique_ptr<XConnection> query, std::unique_ptr<XConnection> worker);
  void post(Op op);
  // Queues `op` unless it is one too many; mutex_ held.
  Queued enqueue(Op op);
  // Wakes the worker for a queued event; logs the first event dropped since
  // the worker last caught up. mutex_ not held.
  void tell(Queued queued);
  void workerLoop();
  void typeChunk(XConnection& c, const QString& text);  // worker thread

  std::unique_ptr<XConnection> query_;   // owner's thread: pointer queries
  std::unique_ptr<XConnection> worker_;  // worker thread: every event

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Op> queue_;
  qsizetype waitingText_ = 0;  // in queue_
  // Keys and buttons whose press is queued or went out, and not their release.
  std::set<Control> pressed_;
  // Dropped since the worker last caught up.
  size_t droppedEvents_ = 0;
  qsizetype droppedText_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  // The target of the last move not yet carried out.
  std::optional<QPointF> queuedPointer_;
  uint64_t postedMoves_ = 0;
  uint64_t doneMoves_ = 0;
  std::unique_ptr<Borrowed> borrowed_;  // worker thread
  std::thread thread_;
};

}  // namespace qm::x11
