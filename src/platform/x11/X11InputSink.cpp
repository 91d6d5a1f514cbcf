#include "platform/x11/X11InputSink.h"

#include "core/Log.h"
#include "core/StageTrace.h"
#include "platform/x11/XConnection.h"

#include <QGuiApplication>
#include <QStyleHints>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include <poll.h>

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

// The program that gets the keys typed now, by the top-level window through
// which it answers pings; 0 when it does not answer them (or no window has
// the focus). With the focus at PointerRoot, keys go to the window under the
// pointer.
Window pingableReceiver(Display* d, Window root, Atom ping) {
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  if (w == PointerRoot || w == None) {
    w = root;
    for (;;) {
      Window r = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(d, w, &r, &child, &rx, &ry, &wx, &wy, &mask) || !child) break;
      w = child;
    }
  }
  for (; w && w != root;) {
    Atom* protocols = nullptr;
    int n = 0;
    if (XGetWMProtocols(d, w, &protocols, &n)) {
      const bool answers = std::find(protocols, protocols + n, ping) != protocols + n;
      XFree(protocols);
      return answers ? w : 0;
    }
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &count)) break;
    if (children) XFree(children);
    w = parent;
  }
  return 0;
}

}  // namespace

// Keycodes lent to characters. A client reads the new keymap only when it
// gets to the change notice, which a busy client does long after the keys
// were sent, and it reads the keymap as it stands then; so a lent keycode
// keeps its character until the program that got its keys has handled them.
// After each run of keys the program is pinged (the window manager's
// _NET_WM_PING, which it answers from its event queue, in order): its answer
// says that it has. A keycode is used again for the same character, goes to
// another character only when no free one is left (the least recently used
// of those whose keys were handled), and everything handled is given back
// after kBorrowedKeep without typing; all of it when the sink goes away.
// The keys of a program that does not answer pings count as handled at
// once. Worker thread only.
struct X11InputSink::Borrowed {
  struct Loan {
    KeySym sym = NoSymbol;
    uint64_t lastUse = 0;
    std::map<Window, uint32_t> awaits;  // receiver → ping that must be answered
  };
  // A window that got keys, and its pings.
  struct Receiver {
    uint32_t sent = 0;
    uint32_t answered = 0;
    bool silent = false;  // let kAnswerWait pass unanswered: not waited for
  };
  std::map<KeySym, KeyCode> codeOf;
  std::map<KeyCode, Loan> lent;
  std::map<Window, Receiver> receivers;
  uint64_t uses = 0;
  uint32_t pings = 0;
  Atom wmProtocols = 0, ping = 0;
  bool listening = false;

  explicit Borrowed(Display* d) {
    wmProtocols = XInternAtom(d, "WM_PROTOCOLS", False);
    ping = XInternAtom(d, "_NET_WM_PING", False);
  }

  // Answers to pings go to the root window, for those who watch its
  // children (most programs) or the root itself (Qt's). It is watched only
  // while an answer is due, so that nothing piles up for us unread.
  void listen(XConnection& c, bool on) {
    if (on == listening) return;
    listening = on;
    XSelectInput(c.display(), Window(c.root()),
                 on ? SubstructureNotifyMask | StructureNotifyMask : NoEventMask);
  }
  bool answersDue() const {
    return std::any_of(receivers.begin(), receivers.end(),
                       [](const auto& r) { return r.second.answered != r.second.sent; });
  }

  // Whether serial `a` is `b` or a later one (serials wrap).
  static bool atLeast(uint32_t a, uint32_t b) { return a - b < (1u << 31); }

  bool handled(const Loan& loan) const {
    return std::all_of(loan.awaits.begin(), loan.awaits.end(), [&](const auto& a) {
      const auto it = receivers.find(a.first);
      return it == receivers.end() || it->second.silent || atLeast(it->second.answered, a.second);
    });
  }

  // Drops lent keycodes that someone else has mapped since.
  void forgetChanged(const KeyboardMap& map) {
    for (auto it = lent.begin(); it != lent.end();) {
      if (map.carries(it->first, it->second.sym)) {
        ++it;
      } else {
        codeOf.erase(it->second.sym);
        it = lent.erase(it);
      }
    }
  }

  // A keycode for `sym`, mapping one when needed (`mapped` is then set);
  // none when every keycode it could take is in `run` or still awaited.
  std::optional<KeyCode> take(KeyWriter& writer, const KeyboardMap& map, KeySym sym,
                              const std::vector<KeyCode>& run, bool& mapped) {
    KeyCode kc = 0;
    if (auto it = codeOf.find(sym); it != codeOf.end()) {
      kc = it->second;
    } else {
      for (int k = map.min(); k <= map.max() && !kc; ++k)
        if (map.isFree(k) && !lent.count(KeyCode(k))) kc = KeyCode(k);
      if (!kc) {
        uint64_t oldest = UINT64_MAX;
        for (const auto& [code, loan] : lent) {
          if (loan.lastUse < oldest && handled(loan) &&
              std::find(run.begin(), run.end(), code) == run.end()) {
            oldest = loan.lastUse;
            kc = code;
          }
        }
        if (!kc) return std::nullopt;
        codeOf.erase(lent[kc].sym);
        lent[kc].awaits.clear();
      }
      writer.lend(kc, sym);
      codeOf[sym] = kc;
      mapped = true;
    }
    lent[kc].sym = sym;
    lent[kc].lastUse = ++uses;
    return kc;
  }

  // Asks the program that got `run` to answer once it has handled it; says
  // whether there is one that answers.
  bool pingReceiver(XConnection& c, const std::vector<KeyCode>& run) {
    Display* d = c.display();
    const Window w = pingableReceiver(d, Window(c.root()), ping);
    if (!w) return false;
    listen(c, true);
    const uint32_t serial = ++pings ? pings : ++pings;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = wmProtocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(ping);
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = long(w);
    e.xclient.data.l[3] = long(serial);  // ours: echoed back whole
    XSendEvent(d, w, False, NoEventMask, &e);
    receivers[w].sent = serial;
    for (KeyCode kc : run) lent[kc].awaits[w] = serial;
    return true;
  }

  // Reads every event that has come, taking note of answered pings.
  void readAnswers(XConnection& c) {
    Display* d = c.display();
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != ClientMessage || e.xclient.message_type != wmProtocols || e.xclient.format != 32 ||
          Atom(e.xclient.data.l[0]) != ping)
        continue;
      const auto it = receivers.find(Window(uint32_t(e.xclient.data.l[2])));
      const uint32_t serial = uint32_t(e.xclient.data.l[3]);
      if (it == receivers.end() || !serial || !atLeast(it->second.sent, serial)) continue;
      if (atLeast(serial, it->second.answered)) it->second.answered = serial;
      it->second.silent = false;
    }
    if (!answersDue()) listen(c, false);
  }

  // Receivers whose window is gone will never answer; nor do they need to.
  void forgetGone(XConnection& c) {
    for (auto it = receivers.begin(); it != receivers.end();) {
      XErrorTrap trap(c);
      XWindowAttributes attributes;
      const bool outstanding = it->second.answered != it->second.sent;
      const bool gone =
          outstanding && (!XGetWindowAttributes(c.display(), it->first, &attributes) || !trap.ok());
      if (!outstanding || gone)
        it = receivers.erase(it);
      else
        ++it;
    }
    if (!answersDue()) listen(c, false);
  }

  bool anyHandled() const {
    return std::any_of(lent.begin(), lent.end(), [&](const auto& l) { return handled(l.second); });
  }

  // Waits until some lent keycode is handled, at most kAnswerWait or until
  // `stop` says so. Programs that let the time pass are not waited for
  // again until they answer.
  void awaitHandled(XConnection& c, const std::function<bool()>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    readAnswers(c);
    forgetGone(c);
    while (!anyHandled() && !stop()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        for (auto& [w, r] : receivers)
          if (r.answered != r.sent) r.silent = true;
        log::host(QStringLiteral("a program did not handle typed keys within %1 s; lending its keycodes anew")
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(kAnswerWait).count()));
        return;
      }
      pollfd p{c.fd(), POLLIN, 0};
      ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
      readAnswers(c);
    }
  }

  // Gives back the keycodes whose keys were handled (all of them with
  // `all`); says whether none is lent any more.
  bool giveBack(XConnection& c, bool all) {
    if (lent.empty()) return true;
    XErrorTrap trap(c);
    readAnswers(c);
    forgetGone(c);
    const KeyboardMap map(c.display());
    for (auto it = lent.begin(); it != lent.end();) {
      if (!all && !handled(it->second)) {
        ++it;
        continue;
      }
      if (map.carries(it->first, it->second.sym)) mapKeycode(c.display(), it->first, NoSymbol);
      codeOf.erase(it->second.sym);
      it = lent.erase(it);
    }
    XSync(c.display(), False);
    return lent.empty();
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
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  KeyWriter writer(d);
  size_t i = 0;
  while (i < syms.size()) {
    borrowed_->readAnswers(c);
    const KeyboardMap map(d);
    borrowed_->forgetChanged(map);
    // Keycodes for the next run of characters, then the run; a character
    // that finds no keycode starts the next run.
    std::vector<KeyCode> run;
    bool mapped = false;
    while (i + run.size() < syms.size()) {
      const auto kc = borrowed_->take(writer, map, syms[i + run.size()], run, mapped);
      if (!kc) break;
      run.push_back(*kc);
    }
    if (run.empty()) {
      if (borrowed_->lent.empty() || stopping()) return;  // no keycode to borrow at all
      borrowed_->awaitHandled(c, stopping);
      continue;
    }
    if (mapped) {
      XSync(d, False);
      std::this_thread::sleep_for(kMappingSettle);
    }
    for (KeyCode kc : run) {
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
    }
    const bool pinged = borrowed_->pingReceiver(c, run);
    XSync(d, False);
    i += run.size();
    // For a program that does not answer pings, the next run may map
    // keycodes of this one anew: give it a moment.
    if (!pinged && i < syms.size()) std::this_thread::sleep_for(kMappingSettle);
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
    : query_(std::move(query)),
      worker_(std::move(worker)),
      borrowed_(std::make_unique<Borrowed>(worker_->display())) {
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
  Queued queued;
  {
    std::lock_guard lock(mutex_);
    queued = enqueue(std::move(op));
  }
  tell(queued);
}

X11InputSink::Queued X11InputSink::enqueue(Op op) {
  const bool releasesPress = op.control && !op.down && pressed_.count(*op.control);
  // A text longer than the bound still goes when no other waits.
  const bool fits =
      queue_.size() < kMaxWaitingEvents && (waitingText_ == 0 || waitingText_ + op.text <= kMaxWaitingText);
  if (!fits && !releasesPress) {
    droppedText_ += op.text;
    return ++droppedEvents_ == 1 ? Queued::firstDropped : Queued::dropped;
  }
  if (op.control) {
    if (op.down)
      pressed_.insert(*op.control);
    else
      pressed_.erase(*op.control);
  }
  waitingText_ += op.text;
  queue_.push_back(std::move(op));
  return Queued::yes;
}

void X11InputSink::tell(Queued queued) {
  if (queued == Queued::yes) {
    wake_.notify_one();
  } else if (queued == Queued::firstDropped) {
    log::host(
        QStringLiteral("input is dropped until typing catches up: more waits than a person types in "
                       "a few seconds"));
  }
}

void X11InputSink::workerLoop() {
  std::unique_lock lock(mutex_);
  // When lent keycodes go back; the epoch while none are lent.
  std::chrono::steady_clock::time_point giveBackAt{};
  const auto ready = [&] { return stopping_ || !queue_.empty(); };
  for (;;) {
    if (giveBackAt != std::chrono::steady_clock::time_point{}) {
      if (!wake_.wait_until(lock, giveBackAt, ready)) {
        lock.unlock();
        const bool allBack = borrowed_->giveBack(*worker_, false);
        lock.lock();
        // Keycodes whose keys a busy program has yet to handle stay lent.
        giveBackAt = allBack ? std::chrono::steady_clock::time_point{}
                             : std::chrono::steady_clock::now() + kBorrowedKeep;
        continue;
      }
    } else {
      wake_.wait(lock, ready);
    }
    if (queue_.empty()) break;  // stopping, and everything is out
    Op op = std::move(queue_.front());
    queue_.pop_front();
    waitingText_ -= op.text;
    // Once we are going away, text is not worth the wait; releases still go
    // out so that nothing stays held.
    const bool isText = op.text > 0;
    const bool skip = stopping_ && isText;
    busy_ = true;
    lock.unlock();
    if (!skip) op.run(*worker_);
    // Answers are read as they come, and so is anything else the root
    // window sends us while we listen.
    borrowed_->readAnswers(*worker_);
    if (!skip && isText) giveBackAt = std::chrono::steady_clock::now() + kBorrowedKeep;
    lock.lock();
    busy_ = false;
    if (queue_.empty()) {
      if (droppedEvents_ > 0) {
        log::host(QStringLiteral("typing caught up: %1 events dropped, %2 characters of text among them")
                      .arg(std::exchange(droppedEvents_, 0))
                      .arg(std::exchange(droppedText_, 0)));
      }
      idle_.notify_all();
    }
  }
  lock.unlock();
  borrowed_->giveBack(*worker_, true);
  lock.lock();
  idle_.notify_all();
}

void X11InputSink::giveBackHandled() {
  post({[this](XConnection& c) { borrowed_->giveBack(c, false); }});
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
  Queued queued;
  {
    std::lock_guard lock(mutex_);
    const uint64_t serial = postedMoves_ + 1;
    queued = enqueue({[this, x, y, serial](XConnection& c) {
      XErrorTrap trap(c);
      XTestFakeMotionEvent(c.display(), c.screen(), x, y, CurrentTime);
      XSync(c.display(), False);
      std::lock_guard lock(mutex_);
      doneMoves_ = serial;
      if (doneMoves_ == postedMoves_) queuedPointer_.reset();
    }});
    if (queued == Queued::yes) {
      queuedPointer_ = QPointF(x, y);
      postedMoves_ = serial;
    }
  }
  tell(queued);
}

void X11InputSink::button(MouseButton b, bool down, QPointF at, int) {
  movePointer(at);
  const unsigned int number = b == MouseButton::left ? 1 : b == MouseButton::middle ? 2 : 3;
  post({[number, down](XConnection& c) {
          XErrorTrap trap(c);
          XTestFakeButtonEvent(c.display(), number, down, CurrentTime);
          XSync(c.display(), False);
          if (down) stageTrace::mark(stageTrace::kHostButtonInjected);
        },
        0, Control{true, int(number)}, down});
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
          if (down) stageTrace::mark(stageTrace::kHostKeyInjected);
        },
        0, Control{false, evdevCode}, down});
}

void X11InputSink::typeText(const QString& text) {
  post({[this, text](XConnection& c) { typeChunk(c, text); }, text.size()});
}

Duration X11InputSink::doubleClickInterval() {
  int ms = 400;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    ms = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  return std::chrono::milliseconds(ms);
}

}  // namespace qm::x11
