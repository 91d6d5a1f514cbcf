/*
 * Turns viewer events into calls on the input sink, starting from apply(), which checks the thread
 * and plausibility and then hands each kind of event to its own method. Positions are worked out
 * from the display's current bounds on every event, so a display that moves or disappears is
 * noticed at once. Buttons and keys pass through button() and key(), which keep the held sets up
 * to date; releaseAll() empties those sets through the same two methods. Typing uses the held
 * modifiers too, lifting them around the text.
 */
#include "host/InputInjector.h"

#include "core/MacKeyTable.h"
#include "core/Overloaded.h"
#include "core/Sorted.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm {

InputInjector::InputInjector(InputSink& sink, DisplayPort& displays, DisplayId displayID, const Clock& clock)
    : sink_(sink),
      displays_(displays),
      clock_(clock),
      thread_(QThread::currentThread()),
      displayID_(displayID) {}

// The held sets, scroll remainders and last click have no lock, so a call from another thread ends
// the program instead of racing on them.
void InputInjector::checkThread() const {
  if (QThread::currentThread() != thread_) qFatal("InputInjector used from a thread other than its owner's");
}

void InputInjector::apply(const InputEvent& event) {
  checkThread();
  if (!event.isPlausible()) return;
  std::visit(Overloaded{
                 [&](const InputEvent::MoveTo& e) { moveTo(e.x, e.y); },
                 [&](const InputEvent::MoveBy& e) { moveBy(e.dx, e.dy); },
                 [&](const InputEvent::Button& e) {
                   std::optional<QPointF> at;
                   // Without both coordinates, or with the display gone, the position stays empty
                   // and button() uses the pointer's place. The press or release itself is still
                   // posted.
                   if (e.x && e.y) {
                     if (auto b = displayBounds()) at = point(*b, *e.x, *e.y);
                   }
                   button(e.button, e.down, at);
                 },
                 [&](const InputEvent::Scroll& e) { scroll(e.dx, e.dy); },
                 [&](const InputEvent::Key& e) { key(e.code, e.down); },
                 [&](const InputEvent::Text& e) { type(e.text); },
             },
             event.value);
}

void InputInjector::releaseAll() {
  checkThread();
  // Read once, so that all buttons are released at the same place.
  const QPointF at = pointerOrOrigin();
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle})
    if (buttonsDown_.contains(b)) button(b, false, at);
  // The loop walks the result of sorted(), not the set, because key() removes each code from the
  // set as it goes.
  for (quint16 code : sorted(keysDown_)) key(code, false);
  for (quint16 code : sorted(modifierKeysDown_)) key(code, false);
}

// On a display at x 100 that is 1920 wide, 0.5 gives 100 + 960 = 1060, and 1.0 gives 100 + 1919 =
// 2019 rather than 2020, which would already lie outside.
QPointF InputInjector::point(const QRect& b, double x, double y) {
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  const double w = b.width(), h = b.height();
  return {b.x() + std::min(w - 1, w * x), b.y() + std::min(h - 1, h * y)};
}

QPointF InputInjector::clampToDisplays(QPointF p, const std::vector<QRect>& displays) {
  if (displays.empty()) return p;
  for (const QRect& d : displays) {
    if (p.x() >= d.x() && p.x() < d.x() + d.width() && p.y() >= d.y() && p.y() < d.y() + d.height()) return p;
  }
  QPointF best = p;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const QRect& d : displays) {
    // The nearest point of this display: with one display of 1920x1080 at the origin, (2000, 500)
    // becomes (1919, 500), at a distance of 81.
    const QPointF c(std::clamp(p.x(), double(d.x()), double(d.x() + d.width() - 1)),
                    std::clamp(p.y(), double(d.y()), double(d.y() + d.height() - 1)));
    const double distance = std::hypot(c.x() - p.x(), c.y() - p.y());
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}

QList<InputInjector::TextChunk> InputInjector::chunks(QStringView text) {
  QList<TextChunk> result;
  QString pending;
  // Cuts the text collected so far into chunks. It runs before each Tab or Return and once at the
  // end, which keeps characters and keys in their original order.
  auto flush = [&] {
    qsizetype start = 0;
    while (start < pending.size()) {
      qsizetype length = std::min<qsizetype>(kMaxChunkUnits, pending.size() - start);
      const qsizetype end = start + length;
      // With 25 units and a high surrogate at index 19, the first chunk takes 19 units and the
      // second the other 6, pair intact. The very end of the text is exempt: a lone high surrogate
      // there would shrink its chunk to nothing and the loop would never finish.
      if (end < pending.size() && QChar::isHighSurrogate(pending.at(end - 1).unicode())) --length;
      result.append(TextChunk::unicode(pending.mid(start, length)));
      start += length;
    }
    pending.clear();
  };
  for (QChar c : text) {
    if (c == u'\t') {
      flush();
      result.append(TextChunk::key(mackey::kTab));
    } else if (c == u'\r' || c == u'\n') {
      flush();
      result.append(TextChunk::key(mackey::kReturn));
    } else {
      pending.append(c);
    }
  }
  flush();
  return result;
}

std::optional<QRect> InputInjector::displayBounds() {
  if (auto d = displays_.find(displayID_)) return d->bounds;
  return std::nullopt;
}

QPointF InputInjector::pointerOrOrigin() {
  return sink_.pointerLocation().value_or(QPointF(0, 0));
}

void InputInjector::moveTo(double x, double y) {
  // A display that went away has no points; moving to a guess would land
  // the pointer somewhere the viewer never saw.
  if (auto b = displayBounds()) sink_.movePointer(point(*b, x, y));
}

void InputInjector::moveBy(double dx, double dy) {
  std::vector<QRect> bounds;
  for (const auto& d : displays_.onlineDisplays()) bounds.push_back(d.bounds);
  // Starts from the pointer's real position, so moves made at the computer itself count as well.
  sink_.movePointer(clampToDisplays(pointerOrOrigin() + QPointF(dx, dy), bounds));
}

void InputInjector::button(MouseButton b, bool down, std::optional<QPointF> at) {
  const QPointF where = at ? *at : pointerOrOrigin();
  int count;
  if (down) {
    count = clickCount(b, where);
    buttonsDown_.insert(b);
  } else {
    // A release carries the count of its press, so both halves of a double click say 2. A button
    // other than the last one pressed gets 1.
    count = lastClick_ && lastClick_->button == b ? lastClick_->count : 1;
    buttonsDown_.remove(b);
  }
  sink_.button(b, down, where, count);
}

int InputInjector::clickCount(MouseButton b, QPointF at) {
  const Duration now = clock_.monotonic();
  int count = 1;
  if (lastClick_ && lastClick_->button == b && now - lastClick_->time <= sink_.doubleClickInterval() &&
      std::abs(at.x() - lastClick_->at.x()) <= kClickSlop &&
      std::abs(at.y() - lastClick_->at.y()) <= kClickSlop) {
    count = lastClick_->count + 1;
  }
  // Every press replaces the last one, so time and distance are measured from the previous press,
  // not from the first of the run. With an interval of 400 ms, presses in one spot at 0, 300 and
  // 600 ms count 1, 2, 3.
  lastClick_ = LastClick{b, now, at, count};
  return count;
}

void InputInjector::scroll(double dx, double dy) {
  const double step = sink_.scrollStepPixels();
  const double vx = dx / step + scrollRemainderX_;
  const double vy = dy / step + scrollRemainderY_;
  // Truncation goes towards zero, so the remainder keeps its direction. With a step of 10, a dy of
  // 25 posts 2 and keeps 0.5; the next 25 makes 3.0 and posts 3.
  const int ix = static_cast<int>(std::trunc(vx));
  const int iy = static_cast<int>(std::trunc(vy));
  scrollRemainderX_ = vx - ix;
  scrollRemainderY_ = vy - iy;
  if (ix == 0 && iy == 0) return;
  // The sink takes the vertical steps first.
  sink_.scroll(iy, ix);
}

void InputInjector::key(quint16 code, bool down) {
  // A code without a physical key is dropped whole: nothing is posted and
  // nothing is remembered as held.
  const auto evdev = MacKeyTable::toEvdev(code);
  if (!evdev) return;
  // Modifiers are kept apart so that type() can lift them alone and releaseAll() can let them go
  // last.
  QSet<quint16>& held = MacKeyTable::isModifier(code) ? modifierKeysDown_ : keysDown_;
  if (down)
    held.insert(code);
  else
    held.remove(code);
  sink_.key(*evdev, down);
}

void InputInjector::type(const QString& text) {
  const QList<TextChunk> list = chunks(text);
  if (list.isEmpty()) return;
  // Modifier state is shared by every key on the system: typed while the
  // viewer holds Control or Command, text would turn into shortcuts. Lift the
  // held modifiers for the text and put them back afterwards, so they stay
  // in step with what the viewer holds. Caps Lock toggles on a press and is
  // left alone.
  QList<int> lifted;
  for (quint16 code : sorted(modifierKeysDown_)) {
    if (code == mackey::kCapsLock) continue;
    if (auto evdev = MacKeyTable::toEvdev(code)) lifted.append(*evdev);
  }
  // Goes straight to the sink, not through key(), so modifierKeysDown_ still says what the viewer
  // holds while the text is typed.
  for (int evdev : lifted) sink_.key(evdev, false);
  for (const TextChunk& chunk : list) {
    if (chunk.kind == TextChunk::Kind::unicode) {
      sink_.typeText(chunk.units);
    } else {
      key(chunk.code, true);
      key(chunk.code, false);
    }
  }
  for (int evdev : lifted) sink_.key(evdev, true);
}

}  // namespace qm
