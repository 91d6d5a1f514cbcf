/*
 * Reads, sets and serves the CLIPBOARD selection on one worker thread with its own X connection,
 * and counts the changes. Public calls post a closure to the worker and wait a bounded time for
 * its future. The worker runs the closures, drains the X events, then sleeps in poll until the
 * connection or an eventfd wakes it. Other clients' requests are answered from ownedText even
 * while a command waits for a reply, because waitFor hands the events it does not want to
 * handle().
 */
#include "platform/x11/X11Clipboard.h"

#include "platform/x11/XConnection.h"

#include <future>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace qm::x11 {

using Clock = std::chrono::steady_clock;

struct X11Clipboard::Worker {
  std::unique_ptr<XConnection> conn;
  Display* d = nullptr;
  Window window = 0;
  int fixesEventBase = 0;
  int wakeFd = -1;
  Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, text = 0, plainUtf8 = 0, plain = 0, incr = 0,
       property = 0, stampProperty = 0;

  std::atomic<qint64> changes{0};
  // Worker thread only:
  bool owned = false;
  QByteArray ownedText;  // UTF-8
  // Server time of our claim. CurrentTime is 0, so a claim made without a timestamp turns no
  // request away as too old.
  Time ownedSince = CurrentTime;

  // Guards commands and stopping, which callers and the worker share.
  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  bool stopping = false;
  std::thread thread;

  // Runs on the creating thread. The worker thread starts last, so it finds every field set; after
  // an early false the destructor releases what was made.
  bool start() {
    conn = XConnection::open();
    if (!conn) return false;
    d = conn->display();
    int errorBase = 0;
    if (!XFixesQueryExtension(d, &fixesEventBase, &errorBase)) return false;
    auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    timestamp = atom("TIMESTAMP");
    utf8 = atom("UTF8_STRING");
    text = atom("TEXT");
    plainUtf8 = atom("text/plain;charset=utf-8");
    plain = atom("text/plain");
    incr = atom("INCR");
    property = atom("QM_CLIPBOARD");
    stampProperty = atom("QM_CLIPBOARD_TIME");
    XSetWindowAttributes attrs{};
    // serverTime() and readProperty() both wait for PropertyNotify on this window; without this
    // mask they would time out.
    attrs.event_mask = PropertyChangeMask;
    window = XCreateWindow(d, Window(conn->root()), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWEventMask, &attrs);
    XFixesSelectSelectionInput(d, window, clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XErrorTrap trap(*conn);
    if (!trap.ok()) return false;
    // Nonblocking because loop() reads it after every wakeup, also when only the X connection had
    // something; a blocking read would hang there.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return false;
    thread = std::thread([this] { loop(); });
    return true;
  }

  ~Worker() {
    // The thread must be gone before the window and descriptor it uses. Commands still queued are
    // dropped without running.
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      wake();
      thread.join();
    }
    if (window && conn && !conn->isBroken()) {
      XDestroyWindow(d, window);
      XSync(d, False);
    }
    if (wakeFd >= 0) close(wakeFd);
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(fn));
    }
    wake();
  }

  void loop() {
    for (;;) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        todo.swap(commands);
      }
      // Run without the lock, so a slow clipboard read never blocks post().
      for (auto& fn : todo) fn();
      // Xlib may already hold events it read along with a reply. The descriptor does not show
      // those, so the queue must be empty before poll sleeps.
      while (!conn->isBroken() && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{conn->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // A broken connection's descriptor may stay readable; then only
      // commands (answered with nothing) and the stop request matter.
      const int n = conn->isBroken() ? poll(fds + 1, 1, -1) : poll(fds, 2, -1);
      if (n > 0) {
        // One read resets the counter however many wakes it added up: three posts leave 3, and the
        // next swap takes all three commands. A post after that swap leaves the descriptor
        // readable, so poll returns at once.
        uint64_t value;
        [[maybe_unused]] ssize_t r = read(wakeFd, &value, sizeof value);
      }
    }
  }

  // Waits for an event that `match` accepts, handling every other event as
  // usual meanwhile. False when `deadline` passes first.
  template <class Match>
  bool waitFor(Match match, XEvent& out, Clock::time_point deadline) {
    // Only the X descriptor is watched here, so new commands and a stop request wait until this
    // returns. `out` also receives the events passed on, and means something only on true.
    for (;;) {
      while (!conn->isBroken() && XPending(d) > 0) {
        XNextEvent(d, &out);
        if (match(out)) return true;
        handle(out);
      }
      if (conn->isBroken()) return false;
      // Rounds down: with 0.6 ms left this gives 0 and the wait ends.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{conn->fd(), POLLIN, 0};
      poll(&fd, 1, int(left));
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == fixesEventBase + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      // Our own changes are counted when they are made.
      if (n.selection == clipboard && n.owner != window) changes.fetch_add(1);
    } else if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == clipboard) {
        owned = false;
        ownedText.clear();
      }
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    }
  }

  size_t maxPropertyBytes() const {
    // Request sizes come in units of four bytes, and the extended size is 0 when the server lacks
    // big requests. 65535 units give 262140 - 256 = 261884 bytes, which leaves room for the
    // request's header.
    long units = XExtendedMaxRequestSize(d);
    if (units == 0) units = XMaxRequestSize(d);
    return size_t(units) * 4 - 256;
  }

  // Sends a reply in every case, since the requestor waits for one. The property stays None,
  // meaning refused, unless put() wrote the data; text too big for one request is refused too.
  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = None;
    reply.time = r.time;
    const Atom prop = r.property == None ? r.target : r.property;  // obsolete requestors name no property
    XErrorTrap trap(*conn);                                        // the requestor may be gone already
    // If we claimed at 5000, a request stamped 4000 means an earlier owner and is refused.
    if (r.selection == clipboard && owned && (r.time == CurrentTime || r.time >= ownedSince)) {
      auto put = [&](Atom type, int format, const void* data, size_t count) {
        // Format 32 counts four bytes an item here, though Xlib takes such data as an array of
        // longs: the seven atoms below count as 28.
        if (size_t(count) * (format / 8) > maxPropertyBytes()) return;
        XChangeProperty(d, r.requestor, prop, type, format, PropModeReplace,
                        static_cast<const unsigned char*>(data), int(count));
        reply.property = prop;
      };
      if (r.target == targets) {
        const Atom list[] = {targets, timestamp, utf8, plainUtf8, text, XA_STRING, plain};
        put(XA_ATOM, 32, list, std::size(list));
      } else if (r.target == timestamp) {
        const long stamp = long(ownedSince);
        put(XA_INTEGER, 32, &stamp, 1);
      } else if (r.target == utf8 || r.target == plainUtf8) {
        put(r.target, 8, ownedText.constData(), size_t(ownedText.size()));
      } else if (r.target == text) {
        put(utf8, 8, ownedText.constData(), size_t(ownedText.size()));
      } else if (r.target == XA_STRING || r.target == plain) {
        const QByteArray latin1 = QString::fromUtf8(ownedText).toLatin1();
        put(r.target, 8, latin1.constData(), size_t(latin1.size()));
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // A server timestamp for now: ownership claims must carry one.
  Time serverTime() {
    // Appending nothing leaves the property's content alone, yet the server still sends a
    // PropertyNotify carrying its time.
    XChangeProperty(d, window, stampProperty, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent ev;
    const bool got = waitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window &&
                 e.xproperty.atom == stampProperty;
        },
        ev, Clock::now() + kReadTimeout);
    return got ? ev.xproperty.time : CurrentTime;
  }

  void set(const QString& value) {
    if (conn->isBroken()) return;
    ownedText = value.toUtf8();
    const Time now = serverTime();
    // The server silently ignores a claim older than the last ownership change, so the owner is
    // asked for below to learn whether ours took.
    XSetSelectionOwner(d, clipboard, window, now);
    // The round trip brings in the events of every earlier change, which
    // must be counted before ours: counted after it, they would send our own
    // text back as if someone had copied it.
    owned = XGetSelectionOwner(d, clipboard) == window;
    while (XEventsQueued(d, QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
    if (owned) {
      ownedSince = now;
      changes.fetch_add(1);
    } else {
      ownedText.clear();
    }
  }

  Content get() {
    if (conn->isBroken()) return {};
    // `owned` can be stale while a SelectionClear is still on its way, so the server is asked as
    // well.
    if (owned && XGetSelectionOwner(d, clipboard) == window) return {QString::fromUtf8(ownedText), true};
    // Each step waits for the owner at most kReadTimeout, and the whole read
    // no longer than the caller waits for it: a slow owner must not hold
    // this thread, and every later command, beyond that.
    const auto end = Clock::now() + kWholeReadTimeout;
    for (Atom target : {utf8, Atom(XA_STRING)}) {
      XDeleteProperty(d, window, property);
      XConvertSelection(d, clipboard, target, property, window, CurrentTime);
      XEvent ev;
      const bool answered = waitFor(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == clipboard;
          },
          ev, stepDeadline(end));
      // An owner that stays silent ends the read; only a refusal moves on to Latin-1.
      if (!answered) return {};
      if (ev.xselection.property == None) continue;  // no such form; try the next
      auto bytes = readProperty(end);
      if (!bytes) return {};
      return {target == utf8 ? QString::fromUtf8(*bytes) : QString::fromLatin1(*bytes), false};
    }
    return {};
  }

  static Clock::time_point stepDeadline(Clock::time_point end) {
    return std::min(Clock::now() + kReadTimeout, end);
  }

  // Reads and deletes our property, following an incremental transfer.
  std::optional<QByteArray> readProperty(Clock::time_point end) {
    XErrorTrap trap(*conn);
    Atom type = None;
    QByteArray data;
    if (!readChunk(type, data)) return std::nullopt;
    // Reading the INCR marker also deleted it, which tells the owner to start sending.
    if (type != incr) return data;
    // The owner sends the text in pieces, each when we delete the last one;
    // an empty piece ends it.
    QByteArray all;
    for (;;) {
      XEvent ev;
      // Our own deletions raise PropertyNotify too. Without the state check one would be taken for
      // a new piece, read as empty, and end the text early.
      const bool more = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          ev, stepDeadline(end));
      if (!more) return std::nullopt;
      QByteArray piece;
      if (!readChunk(type, piece)) return std::nullopt;
      if (piece.isEmpty()) return all;
      all += piece;
      if (all.size() > kMaxReadBytes) {
        // Stop taking pieces; the owner gives up on its own.
        return std::nullopt;
      }
    }
  }

  bool readChunk(Atom& type, QByteArray& out) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in four-byte units, rounded up: a limit of 10 bytes would ask for 10 / 4 + 1 =
    // 3 units.
    const long maxLongs = long(kMaxReadBytes / 4) + 1;
    if (XGetWindowProperty(d, window, property, 0, maxLongs, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
      return false;
    }
    bool ok = true;
    // The server deletes the property only when it was read to its end, so a partial read has to
    // delete it itself.
    if (after > 0) {
      ok = false;  // over the limit
      XDeleteProperty(d, window, property);
    } else if (data && type != incr && format == 8) {
      out = QByteArray(reinterpret_cast<const char*>(data), int(count));
    } else if (type != incr && type != None && format != 8) {
      ok = false;  // not text
    }
    if (data) XFree(data);
    return ok;
  }
};

std::unique_ptr<X11Clipboard> X11Clipboard::create() {
  auto worker = std::make_unique<Worker>();
  if (!worker->start()) return nullptr;
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(worker)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Worker> worker)
    : worker_(std::move(worker)), changes_(worker_->changes) {}

X11Clipboard::~X11Clipboard() = default;

X11Clipboard::Content X11Clipboard::content() {
  // Shared with the closure, because the caller may give up first and the worker must still have a
  // promise to fulfil.
  auto result = std::make_shared<std::promise<Content>>();
  auto future = result->get_future();
  worker_->post([w = worker_.get(), result] { result->set_value(w->get()); });
  // The worker bounds the read itself; this also bounds the wait for the
  // commands queued before it.
  if (future.wait_for(kWholeReadTimeout) != std::future_status::ready) return {};
  return future.get();
}

void X11Clipboard::setText(const QString& text) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  worker_->post([w = worker_.get(), done, text] {
    w->set(text);
    done->set_value();
  });
  // On a timeout the command stays queued and can still set the text later.
  future.wait_for(kWriteTimeout);
}

}  // namespace qm::x11
