#include "platform/x11/X11InputSink.h"

#include "platform/x11/XConnection.h"

#include <QGuiApplication>
#include <QStyleHints>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

// Xlib last: its macros clash with Qt's headers.
#include <X11/XKBlib.h>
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

// The server's keyboard mapping at one moment.
class KeyboardMap {
 public:
  explicit KeyboardMap(Display* d) {
    XDisplayKeycodes(d, &min_, &max_);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min_), max_ - min_ + 1, &perCode_);
    if (map) {
      syms_.assign(map, map + size_t(max_ - min_ + 1) * size_t(perCode_));
      XFree(map);
    }
    XQueryKeymap(d, pressed_);
  }
  int min() const { return min_; }
  int max() const { return syms_.empty() ? min_ - 1 : max_; }
  // No keysym at all and not held: free to borrow.
  bool isFree(int kc) const {
    const KeySym* k = syms(kc);
    return std::all_of(k, k + perCode_, [](KeySym s) { return s == NoSymbol; }) && !isDown(kc);
  }
  // The mapping that lending gave it: `sym` and nothing else (the server may
  // repeat it over levels and groups).
  bool carries(int kc, KeySym sym) const {
    if (kc < min() || kc > max() || isDown(kc)) return false;
    const KeySym* k = syms(kc);
    return k[0] == sym && std::all_of(k, k + perCode_, [&](KeySym s) { return s == sym || s == NoSymbol; });
  }

 private:
  const KeySym* syms(int kc) const { return syms_.data() + size_t(kc - min_) * size_t(perCode_); }
  bool isDown(int kc) const { return pressed_[kc / 8] & (1 << (kc % 8)); }

  int min_ = 0, max_ = 0, perCode_ = 0;
  std::vector<KeySym> syms_;
  char pressed_[32] = {};
};

void mapKeycode(Display* d, KeyCode kc, KeySym sym) {
  KeySym syms[2] = {sym, sym};  // the same with and without Shift
  XChangeKeyboardMapping(d, kc, 2, syms, 1);
}

// The index of a key type that uses Caps Lock to choose a level and does not
// leave it to the client; -1 when the keymap has none.
int lockConsumingType(const XkbDescRec& xkb) {
  const XkbClientMapRec* map = xkb.map;
  if (!map || !map->types) return -1;
  auto fits = [&](int t) {
    const XkbKeyTypeRec& type = map->types[t];
    if (!(type.mods.mask & LockMask) || type.num_levels < 1) return false;
    for (int i = 0; type.preserve && i < type.map_count; ++i)
      if (type.preserve[i].mask & LockMask) return false;
    return true;
  };
  if (map->num_types > XkbAlphabeticIndex && fits(XkbAlphabeticIndex)) return XkbAlphabeticIndex;
  for (int t = 0; t < map->num_types; ++t)
    if (fits(t)) return t;
  return -1;
}

// Gives keycodes their characters. A client capitalises a character itself
// when Caps Lock is on and the key's type leaves Lock unused, which is what
// the server makes of a plain keysym mapping: typed text would come out in
// capitals. So with XKB a lent key gets a type that uses Lock, with the
// character on every level; Caps Lock then picks a level that carries it
// unchanged, and the user's lock stays as it is. Without XKB (or such a
// type), the plain mapping.
class KeyWriter {
 public:
  explicit KeyWriter(Display* d) : d_(d) {}
  ~KeyWriter() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }
  KeyWriter(const KeyWriter&) = delete;
  KeyWriter& operator=(const KeyWriter&) = delete;

  void lend(KeyCode kc, KeySym sym) {
    if (!fetched_) {
      fetched_ = true;
      xkb_ = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      if (xkb_) type_ = lockConsumingType(*xkb_);
    }
    if (type_ >= 0 && kc >= xkb_->min_key_code && kc <= xkb_->max_key_code) {
      int types[XkbNumKbdGroups] = {type_};
      XkbMapChangesRec changes{};
      if (XkbChangeTypesOfKey(xkb_, kc, 1, XkbGroup1Mask, types, &changes) == Success) {
        KeySym* syms = XkbKeySymsPtr(xkb_, kc);
        std::fill(syms, syms + XkbKeyNumSyms(xkb_, kc), sym);
        changes.changed = XkbKeySymsMask;
        changes.first_key_sym = kc;
        changes.num_key_syms = 1;
        if (XkbChangeMap(d_, xkb_, &changes)) return;
      }
    }
    mapKeycode(d_, kc, sym);
  }

 private:
  Display* d_;
  XkbDescPtr xkb_ = nullptr;
  bool fetched_ = false;
  int type_ = -1;
};

bool validKeycode(Display* d, int kc) {
  int minKc = 0, maxKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  return kc >= minKc && kc <= maxKc;
}

}  // namespace

// Keycodes lent to characters. A client reads the new keymap only when it
// gets to the change notice, which a busy client does long after the keys
// were sent; so a lent keycode keeps its character after typing, is used
// again for the same character, and goes to another character only when no
// free one is left (the least recently used first). Everything is given back
// after kBorrowedKeep without typing, and when the sink goes away. Worker
// thread only.
struct X11InputSink::Borrowed {
  std::map<KeySym, KeyCode> codeOf;
  std::map<KeyCode, std::pair<uint64_t, KeySym>> lent;  // last use, character
  uint64_t uses = 0;

  // Drops lent keycodes that someone else has mapped since.
  void forgetChanged(const KeyboardMap& map) {
    for (auto it = lent.begin(); it != lent.end();) {
      if (map.carries(it->first, it->second.second)) {
        ++it;
      } else {
        codeOf.erase(it->second.second);
        it = lent.erase(it);
      }
    }
  }

  // A keycode for `sym`, mapping one when needed (`mapped` is then set);
  // none when every keycode it could take is in `run`.
  std::optional<KeyCode> take(KeyWriter& writer, const KeyboardMap& map, KeySym sym,
                              const std::vector<KeyCode>& run, bool& mapped) {
    KeyCode kc = 0;
    if (auto it = codeOf.find(sym); it != codeOf.end()) {
      kc = it->second;
    } else {
      for (int k = map.min(); k <= map.max() && !kc; ++k)
        if (map.isFree(k) && !lent.count(KeyCode(k))) kc = KeyCode(k);
      if (!kc) {
        const auto oldest = std::min_element(lent.begin(), lent.end(), [&](const auto& a, const auto& b) {
          const bool aBusy = std::find(run.begin(), run.end(), a.first) != run.end();
          const bool bBusy = std::find(run.begin(), run.end(), b.first) != run.end();
          return aBusy != bBusy ? bBusy : a.second.first < b.second.first;
        });
        if (oldest == lent.end() || std::find(run.begin(), run.end(), oldest->first) != run.end())
          return std::nullopt;
        kc = oldest->first;
        codeOf.erase(oldest->second.second);
      }
      writer.lend(kc, sym);
      codeOf[sym] = kc;
      mapped = true;
    }
    lent[kc] = {++uses, sym};
    return kc;
  }

  void giveBack(XConnection& c) {
    if (lent.empty()) return;
    XErrorTrap trap(c);
    const KeyboardMap map(c.display());
    for (const auto& [kc, use] : lent)
      if (map.carries(kc, use.second)) mapKeycode(c.display(), kc, NoSymbol);
    XSync(c.display(), False);
    lent.clear();
    codeOf.clear();
  }
};

void X11InputSink::typeChunk(XConnection& c, const QString& text) {
  Display* d = c.display();
  std::vector<KeySym> syms;
  for (char32_t cp : text.toUcs4()) {
    if (auto s = keysymFor(cp)) syms.push_back(*s);
  }
  if (syms.empty()) return;
  XErrorTrap trap(c);
  const KeyboardMap map(d);
  borrowed_->forgetChanged(map);
  KeyWriter writer(d);
  size_t i = 0;
  while (i < syms.size()) {
    // Keycodes for the next run of characters, then the run; a character
    // that finds no keycode starts the next run.
    std::vector<KeyCode> run;
    bool mapped = false;
    while (i + run.size() < syms.size()) {
      const auto kc = borrowed_->take(writer, map, syms[i + run.size()], run, mapped);
      if (!kc) break;
      run.push_back(*kc);
    }
    if (run.empty()) return;  // no keycode to borrow at all
    if (mapped) {
      XSync(d, False);
      std::this_thread::sleep_for(kMappingSettle);
    }
    for (KeyCode kc : run) {
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
    }
    XSync(d, False);
    i += run.size();
    // The next run may map keycodes of this one anew.
    if (i < syms.size()) std::this_thread::sleep_for(kMappingSettle);
  }
}

std::unique_ptr<X11InputSink> X11InputSink::create() {
  auto query = XConnection::open();
  auto worker = XConnection::open();
  if (!query || !worker) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(worker->display(), &event, &error, &major, &minor)) return nullptr;
  return std::unique_ptr<X11InputSink>(new X11InputSink(std::move(query), std::move(worker)));
}

X11InputSink::X11InputSink(std::unique_ptr<XConnection> query, std::unique_ptr<XConnection> worker)
    : query_(std::move(query)), worker_(std::move(worker)), borrowed_(std::make_unique<Borrowed>()) {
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
  // When lent keycodes go back; the epoch while none are lent.
  std::chrono::steady_clock::time_point giveBackAt{};
  const auto ready = [&] { return stopping_ || !queue_.empty(); };
  for (;;) {
    if (giveBackAt != std::chrono::steady_clock::time_point{}) {
      if (!wake_.wait_until(lock, giveBackAt, ready)) {
        giveBackAt = {};
        lock.unlock();
        borrowed_->giveBack(*worker_);
        lock.lock();
        continue;
      }
    } else {
      wake_.wait(lock, ready);
    }
    if (queue_.empty()) break;  // stopping, and everything is out
    Op op = std::move(queue_.front());
    queue_.pop_front();
    // Once we are going away, text is not worth the wait; releases still go
    // out so that nothing stays held.
    const bool skip = stopping_ && op.isText;
    busy_ = true;
    lock.unlock();
    if (!skip) op.run(*worker_);
    if (!skip && op.isText) giveBackAt = std::chrono::steady_clock::now() + kBorrowedKeep;
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  lock.unlock();
  borrowed_->giveBack(*worker_);
  lock.lock();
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
  post({[this, text](XConnection& c) { typeChunk(c, text); }, true});
}

Duration X11InputSink::doubleClickInterval() {
  int ms = 400;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    ms = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  return std::chrono::milliseconds(ms);
}

}  // namespace qm::x11
