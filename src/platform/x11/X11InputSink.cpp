#include "platform/x11/X11InputSink.h"

#include "platform/x11/XConnection.h"

#include <QGuiApplication>
#include <QStyleHints>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qm::x11 {
namespace {

constexpr int kEvdevToX = 8;

// The keysym of a character: Latin-1 printables are their own keysym, every
// other character has a Unicode keysym. Control characters have none.
std::optional<KeySym> keysymFor(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return std::nullopt;
  if (cp < 0x100) return KeySym(cp);
  return KeySym(0x01000000 + cp);
}

// Keycodes that carry no keysym at all: free to borrow while typing.
std::vector<KeyCode> spareKeycodes(Display* d) {
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &perCode);
  std::vector<KeyCode> spare;
  if (!map) return spare;
  char pressed[32] = {};
  XQueryKeymap(d, pressed);
  for (int kc = minKc; kc <= maxKc; ++kc) {
    const KeySym* syms = map + (kc - minKc) * perCode;
    const bool empty = std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; });
    const bool down = pressed[kc / 8] & (1 << (kc % 8));
    if (empty && !down) spare.push_back(KeyCode(kc));
  }
  XFree(map);
  return spare;
}

void mapKeycode(Display* d, KeyCode kc, KeySym sym) {
  KeySym syms[2] = {sym, sym};  // the same with and without Shift
  XChangeKeyboardMapping(d, kc, 2, syms, 1);
}

bool validKeycode(Display* d, int kc) {
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  return kc >= minKc && kc <= maxKc;
}

void typeChunk(XConnection& c, const QString& text) {
  Display* d = c.display();
  std::vector<KeySym> syms;
  for (char32_t cp : text.toUcs4()) {
    if (auto s = keysymFor(cp)) syms.push_back(*s);
  }
  if (syms.empty()) return;
  XErrorTrap trap(c);
  const std::vector<KeyCode> spare = spareKeycodes(d);
  if (spare.empty()) return;
  std::vector<KeyCode> used;
  size_t i = 0;
  while (i < syms.size()) {
    // Give each distinct character of the next run a spare keycode, then
    // type the run; a character that finds no free keycode starts the next.
    std::map<KeySym, KeyCode> assigned;
    size_t end = i;
    while (end < syms.size()) {
      if (!assigned.count(syms[end])) {
        if (assigned.size() == spare.size()) break;
        const KeyCode kc = spare[assigned.size()];
        assigned[syms[end]] = kc;
        mapKeycode(d, kc, syms[end]);
        if (std::find(used.begin(), used.end(), kc) == used.end()) used.push_back(kc);
      }
      ++end;
    }
    XSync(d, False);
    std::this_thread::sleep_for(X11InputSink::kMappingSettle);
    for (size_t k = i; k < end; ++k) {
      const KeyCode kc = assigned[syms[k]];
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
    }
    XSync(d, False);
    std::this_thread::sleep_for(X11InputSink::kMappingSettle);
    i = end;
  }
  for (KeyCode kc : used) mapKeycode(d, kc, NoSymbol);
  XSync(d, False);
}

}  // namespace

std::unique_ptr<X11InputSink> X11InputSink::create() {
  auto query = XConnection::open();
  auto worker = XConnection::open();
  if (!query || !worker) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(worker->display(), &event, &error, &major, &minor)) return nullptr;
  return std::unique_ptr<X11InputSink>(new X11InputSink(std::move(query), std::move(worker)));
}

X11InputSink::X11InputSink(std::unique_ptr<XConnection> query, std::unique_ptr<XConnection> worker)
    : query_(std::move(query)), worker_(std::move(worker)) {
  // Our own events must not be held back by another client's server grab.
  XTestGrabControl(worker_->display(), True);
  thread_ = std::thread([this] { workerLoop(); });
}

X11InputSink::~X11InputSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void X11InputSink::post(Op op) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(op));
  }
  wake_.notify_one();
}

void X11InputSink::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is out
    Op op = std::move(queue_.front());
    queue_.pop_front();
    // Once we are going away, text is not worth the wait; releases still go
    // out so that nothing stays held.
    const bool skip = stopping_ && op.isText;
    busy_ = true;
    lock.unlock();
    if (!skip) op.run(*worker_);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

void X11InputSink::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::optional<QPointF> X11InputSink::pointerLocation() {
  {
    std::lock_guard lock(mutex_);
    if (queuedPointer_) return queuedPointer_;
  }
  Display* d = query_->display();
  XErrorTrap trap(*query_);
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  const bool same =
      XQueryPointer(d, Window(query_->root()), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  if (!trap.ok() || !same) return std::nullopt;
  return QPointF(rootX, rootY);
}

void X11InputSink::movePointer(QPointF to) {
  const int x = int(std::floor(to.x())), y = int(std::floor(to.y()));
  uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    queuedPointer_ = QPointF(x, y);
    serial = ++postedMoves_;
  }
  post({[this, x, y, serial](XConnection& c) {
    XErrorTrap trap(c);
    XTestFakeMotionEvent(c.display(), c.screen(), x, y, CurrentTime);
    XSync(c.display(), False);
    std::lock_guard lock(mutex_);
    doneMoves_ = serial;
    if (doneMoves_ == postedMoves_) queuedPointer_.reset();
  }});
}

void X11InputSink::button(MouseButton b, bool down, QPointF at, int) {
  movePointer(at);
  const unsigned int number = b == MouseButton::left ? 1 : b == MouseButton::middle ? 2 : 3;
  post({[number, down](XConnection& c) {
    XErrorTrap trap(c);
    XTestFakeButtonEvent(c.display(), number, down, CurrentTime);
    XSync(c.display(), False);
  }});
}

void X11InputSink::scroll(int vertical, int horizontal) {
  post({[vertical, horizontal](XConnection& c) {
    XErrorTrap trap(c);
    auto clicks = [&](unsigned int number, int count) {
      for (int i = 0; i < count; ++i) {
        XTestFakeButtonEvent(c.display(), number, True, CurrentTime);
        XTestFakeButtonEvent(c.display(), number, False, CurrentTime);
      }
    };
    clicks(vertical > 0 ? 4 : 5, std::abs(vertical));
    clicks(horizontal > 0 ? 6 : 7, std::abs(horizontal));
    XSync(c.display(), False);
  }});
}

void X11InputSink::key(int evdevCode, bool down) {
  post({[evdevCode, down](XConnection& c) {
    const int kc = evdevCode + kEvdevToX;
    // An out-of-range keycode is a protocol error; never send one.
    if (!validKeycode(c.display(), kc)) return;
    XErrorTrap trap(c);
    XTestFakeKeyEvent(c.display(), unsigned(kc), down, CurrentTime);
    XSync(c.display(), False);
  }});
}

void X11InputSink::typeText(const QString& text) {
  post({[text](XConnection& c) { typeChunk(c, text); }, true});
}

Duration X11InputSink::doubleClickInterval() {
  int ms = 400;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    ms = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  return std::chrono::milliseconds(ms);
}

}  // namespace qm::x11
