/*
 * Lists RandR monitors as displays and adds virtual ones by defining monitors on the root window.
 * Requests go through one connection in a shared state, taken one at a time under its mutex; a
 * second connection only receives change events, which a socket notifier drains into
 * displaysChanged. Each virtual display shares that state, so it can remove its monitor even after
 * the backend is gone. Creating a display may grow the screen, and the first size is kept in a
 * root property so that removal can shrink it back.
 */
#include "platform/x11/X11DisplayBackend.h"

#include "core/AppConfig.h"
#include "core/Log.h"
#include "platform/x11/RandrMonitors.h"
#include "platform/x11/XConnection.h"

#include <QSocketNotifier>

#include <algorithm>
#include <map>
#include <mutex>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qm::x11 {

namespace {
// Millimetres for a screen size change; X11 clients hardly use them, so keep
// them at a plain 96 dpi.
int mmAt96Dpi(int pixels) {
  // Rounds to the nearest millimetre: 1920 pixels give 508, and 1080 give 285.75, so 286.
  return int(pixels * 25.4 / 96.0 + 0.5);
}
}  // namespace

struct X11DisplayBackend::Impl {
  // Not recursive: the public entry points, removeMonitor() and removeStale() take it, while the
  // other helpers here expect the caller to hold it, except in open(), where nothing else shares
  // the state yet.
  std::mutex mutex;  // one request at a time on `conn`
  std::unique_ptr<XConnection> conn;
  QString prefix;
  int nextNumber = 1;
  std::map<unsigned long, QString> ownNames;   // our monitors: atom -> name asked for
  std::map<unsigned long, QString> atomNames;  // cache; atoms never change meaning
  // The backend while it lives, for change notices; guarded by `mutex`.
  X11DisplayBackend* owner = nullptr;

  // RandR sends no event when a client defines or deletes a monitor, so we
  // announce our own changes. Posted: the notice comes from the owner's thread.
  void announceChange() {
    // Null once the backend is being destroyed. A notice already queued is dropped by Qt when its
    // receiver goes.
    if (owner)
      QMetaObject::invokeMethod(
          owner, [o = owner] { emit o->displaysChanged(); }, Qt::QueuedConnection);
  }

  // The name asked for wins over the prefixed one the server knows, so callers see a virtual
  // display under its own title.
  QString nameOf(unsigned long atom) {
    if (auto it = ownNames.find(atom); it != ownNames.end()) return it->second;
    if (auto it = atomNames.find(atom); it != atomNames.end()) return it->second;
    QString name = atomName(*conn, atom);
    atomNames[atom] = name;
    return name;
  }

  // Both tests are needed: nameOf() gives this run's monitors the requested name, which need not
  // carry the prefix, while those of earlier runs are known by the prefix alone.
  bool isOurs(unsigned long atom) { return nameOf(atom).startsWith(prefix) || ownNames.count(atom); }

  Atom sizeProperty() {
    return XInternAtom(conn->display(), (prefix + "screen-size-before").toUtf8().constData(), False);
  }

  // The screen size before we first grew it, when we did.
  std::optional<QSize> savedSize() {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::optional<QSize> size;
    // Reads at most two 32-bit items. A property that is absent or has another type, format or
    // length counts as no saved size.
    if (XGetWindowProperty(conn->display(), conn->root(), sizeProperty(), 0, 2, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && n == 2) {
      auto* v = reinterpret_cast<unsigned long*>(data);  // format 32 comes as long
      size = QSize(int(v[0]), int(v[1]));
    }
    if (data) XFree(data);
    return size;
  }

  void saveSize(QSize size) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits.
    unsigned long v[2] = {static_cast<unsigned long>(size.width()),
                          static_cast<unsigned long>(size.height())};
    XChangeProperty(conn->display(), conn->root(), sizeProperty(), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(v), 2);
  }

  // Everything that must stay inside the screen: every monitor (of
  // `monitors`, all of the server's) and CRTC.
  QRect usedArea(const std::vector<RandrMonitor>& monitors) {
    QRect used;
    for (auto& m : monitors) used |= m.rect;
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(conn->display(), conn->root())) {
      for (int i = 0; i < res->ncrtc; ++i) {
        if (XRRCrtcInfo* c = XRRGetCrtcInfo(conn->display(), res, res->crtcs[i])) {
          // A CRTC without a mode is switched off and takes up no screen area.
          if (c->mode != 0) used |= QRect(c->x, c->y, int(c->width), int(c->height));
          XRRFreeCrtcInfo(c);
        }
      }
      XRRFreeScreenResources(res);
    }
    return used;
  }

  // Gives back the screen area we added, once nothing needs it. Call with the
  // server grabbed.
  void shrinkBack() {
    auto saved = savedSize();
    // Without a record we never grew the screen, so its size is not ours to change.
    if (!saved) return;
    const QSize current = screenRect(*conn).size();
    const std::vector<RandrMonitor> monitors = listMonitors(*conn, false);
    const QRect used = usedArea(monitors);
    // QRect's right() and bottom() are inclusive, hence the + 1. With 1920x1080 saved and a 1280
    // wide monitor still at x = 1920, right() is 3199 and the width stays 3200; once that monitor
    // is gone it is 1919 and the width returns to 1920.
    const QSize target(std::max(saved->width(), used.right() + 1),
                       std::max(saved->height(), used.bottom() + 1));
    bool ownLeft = false;
    for (auto& m : monitors) ownLeft = ownLeft || isOurs(m.name);
    // Only ever shrinks: a target larger than the current screen in either direction is left
    // alone.
    if (target != current && target.width() <= current.width() && target.height() <= current.height())
      XRRSetScreenSize(conn->display(), conn->root(), target.width(), target.height(),
                       mmAt96Dpi(target.width()), mmAt96Dpi(target.height()));
    // The record stays while any monitor of ours is left, so that removing the last one can still
    // find the first size.
    if (!ownLeft) XDeleteProperty(conn->display(), conn->root(), sizeProperty());
  }

  void removeMonitor(unsigned long atom) {
    std::lock_guard lock(mutex);
    if (!conn || conn->isBroken()) return;
    XErrorTrap trap(*conn);
    // The grab keeps other clients from changing the layout between measuring the used area and
    // resizing the screen.
    XGrabServer(conn->display());
    XRRDeleteMonitor(conn->display(), conn->root(), atom);
    ownNames.erase(atom);
    shrinkBack();
    XUngrabServer(conn->display());
    announceChange();
    if (!trap.ok())
      log::host("virtual display " + QString::number(atom) + " could not be removed cleanly: " +
                (trap.error() ? trap.error()->text() : QStringLiteral("connection lost")));
  }

  // Runs from open() before this run has defined anything, so ownNames is empty and nameOf()
  // yields the real names to test for the prefix.
  int removeStale() {
    std::lock_guard lock(mutex);
    XErrorTrap trap(*conn);
    XGrabServer(conn->display());
    int removed = 0;
    for (auto& m : listMonitors(*conn, false)) {
      if (nameOf(m.name).startsWith(prefix)) {
        XRRDeleteMonitor(conn->display(), conn->root(), m.name);
        ++removed;
      }
    }
    shrinkBack();
    XUngrabServer(conn->display());
    trap.ok();
    return removed;
  }
};

namespace {

class X11VirtualDisplay final : public VirtualDisplay {
 public:
  X11VirtualDisplay(std::shared_ptr<X11DisplayBackend::Impl> impl, unsigned long atom)
      : impl_(std::move(impl)), atom_(atom) {}
  // Destroying the object is what removes the monitor. This takes the mutex, so it must not happen
  // while that is held.
  ~X11VirtualDisplay() override { impl_->removeMonitor(atom_); }
  DisplayId id() const override { return DisplayId(atom_); }

 private:
  std::shared_ptr<X11DisplayBackend::Impl> impl_;
  unsigned long atom_;
};

}  // namespace

QString X11DisplayBackend::monitorPrefix() {
  return "QM." + applicationId() + ".";
}

std::shared_ptr<X11DisplayBackend> X11DisplayBackend::open(const QByteArray& displayName) {
  auto impl = std::make_shared<Impl>();
  impl->conn = XConnection::open(displayName);
  auto events = XConnection::open(displayName);
  // Checked before removeStale(), which uses the connection without testing it.
  if (!impl->conn || !events || !hasMonitors(*impl->conn)) return nullptr;
  impl->prefix = monitorPrefix();
  if (int n = impl->removeStale(); n > 0)
    log::host(QStringLiteral("removed %1 virtual displays left by an earlier run").arg(n));

  std::shared_ptr<X11DisplayBackend> backend(new X11DisplayBackend(impl));
  backend->events_ = std::move(events);
  {
    XErrorTrap trap(*backend->events_);
    XRRSelectInput(backend->events_->display(), backend->events_->root(),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    if (!trap.ok()) return nullptr;
  }
  backend->notifier_ = new QSocketNotifier(backend->events_->fd(), QSocketNotifier::Read, backend.get());
  // The lambda holds a plain pointer, so it does not keep the backend alive; with the backend as
  // context, the connection ends with it.
  connect(backend->notifier_, &QSocketNotifier::activated, backend.get(),
          [b = backend.get()] { b->drainEvents(); });
  return backend;
}

X11DisplayBackend::X11DisplayBackend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
  std::lock_guard lock(impl_->mutex);
  impl_->owner = this;
}

X11DisplayBackend::~X11DisplayBackend() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->owner = nullptr;  // displays may outlive the backend
  }
  delete notifier_;  // before its connection closes
  notifier_ = nullptr;
}

void X11DisplayBackend::drainEvents() {
  if (!events_ || events_->isBroken()) {
    // A lost connection would leave the socket readable and fire the notifier over and over.
    if (notifier_) notifier_->setEnabled(false);
    return;
  }
  bool changed = false;
  Display* d = events_->display();
  // XPending reads what the socket holds; Xlib may also have queued events
  // while reading replies, so empty its queue, not just the socket.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    // Lets Xlib update the screen size it caches for this connection.
    XRRUpdateConfiguration(&ev);
    changed = true;
  }
  if (events_->isBroken() && notifier_) notifier_->setEnabled(false);
  // One signal for the whole batch, however many events one change caused.
  if (changed) emit displaysChanged();
}

std::vector<DisplayInfo> X11DisplayBackend::onlineDisplays() {
  std::lock_guard lock(impl_->mutex);
  std::vector<DisplayInfo> out;
  auto monitors = listMonitors(*impl_->conn, true);
  auto main = mainMonitor(monitors);
  for (auto& m : monitors) {
    DisplayInfo d;
    d.id = DisplayId(m.name);
    d.name = impl_->nameOf(m.name);
    d.bounds = m.rect;
    d.pixelWidth = m.rect.width();
    d.pixelHeight = m.rect.height();
    d.isMain = main && main->name == m.name;
    out.push_back(d);
  }
  return out;
}

DisplayId X11DisplayBackend::mainDisplay() {
  std::lock_guard lock(impl_->mutex);
  auto main = mainMonitor(listMonitors(*impl_->conn, true));
  return main ? DisplayId(main->name) : kNoDisplay;
}

int X11DisplayBackend::ownMonitorCount() {
  std::lock_guard lock(impl_->mutex);
  int n = 0;
  for (auto& m : listMonitors(*impl_->conn, false)) n += impl_->isOurs(m.name) ? 1 : 0;
  return n;
}

std::unique_ptr<VirtualDisplay> X11DisplayBackend::createVirtualDisplay(const VirtualDisplaySpec& spec) {
  // On X11 a point is a pixel: the monitor is as large as the point size.
  const int w = spec.width, h = spec.height;
  if (w <= 0 || h <= 0) return nullptr;
  std::lock_guard lock(impl_->mutex);
  auto& conn = *impl_->conn;
  Display* dpy = conn.display();
  if (conn.isBroken()) return nullptr;

  XErrorTrap trap(conn);
  // From here to ungrab() no other client can alter the layout, so the free place found is still
  // free when the monitor is defined. Every way out must release the grab.
  XGrabServer(dpy);
  auto ungrab = [&] { XUngrabServer(dpy); };

  int minW, minH, maxW, maxH;
  XRRGetScreenSizeRange(dpy, conn.root(), &minW, &minH, &maxW, &maxH);
  const QSize current = screenRect(conn).size();
  // Beside every active monitor, else below them.
  int right = 0, bottom = 0;
  for (auto& m : listMonitors(conn, true)) {
    right = std::max(right, m.rect.x() + m.rect.width());
    bottom = std::max(bottom, m.rect.y() + m.rect.height());
  }
  QRect place;
  // With one 1920x1080 monitor, a 1280x720 display goes to x = 1920 and needs a 3200x1080 screen.
  // If the maximum width were 2560, it would go to y = 1080 and need 1920x1800.
  if (right + w <= maxW && h <= maxH)
    place = QRect(right, 0, w, h);
  else if (w <= maxW && bottom + h <= maxH)
    place = QRect(0, bottom, w, h);
  else {
    ungrab();
    trap.ok();
    log::host(QStringLiteral("no room for a %1x%2 virtual display on a screen of at most %3x%4")
                  .arg(w)
                  .arg(h)
                  .arg(maxW)
                  .arg(maxH));
    return nullptr;
  }
  const QSize needed(std::max(current.width(), place.right() + 1),
                     std::max(current.height(), place.bottom() + 1));
  if (needed != current) {
    // Saved only the first time: a second display would otherwise record the already grown size as
    // the one to return to.
    if (!impl_->savedSize()) impl_->saveSize(current);
    XRRSetScreenSize(dpy, conn.root(), needed.width(), needed.height(), mmAt96Dpi(needed.width()),
                     mmAt96Dpi(needed.height()));
  }

  // A fresh name: RandR refuses to define a name twice.
  std::vector<RandrMonitor> existing = listMonitors(conn, false);
  QString name;
  Atom atom = 0;
  for (;;) {
    // The number goes up on every try and is not reused in this run, so the loop ends once it has
    // passed the names in use.
    name = impl_->prefix + QString::number(impl_->nextNumber++);
    atom = XInternAtom(dpy, name.toUtf8().constData(), False);
    if (std::none_of(existing.begin(), existing.end(), [&](auto& m) { return m.name == atom; })) break;
  }
  XRRMonitorInfo info{};
  info.name = atom;
  info.primary = False;
  info.automatic = False;
  // No output is attached, so the monitor is just the rectangle given here.
  info.noutput = 0;
  info.x = place.x();
  info.y = place.y();
  info.width = w;
  info.height = h;
  info.mwidth = int(spec.widthMm + 0.5);
  info.mheight = int(spec.heightMm + 0.5);
  info.outputs = nullptr;
  XRRSetMonitor(dpy, conn.root(), &info);
  ungrab();
  if (!trap.ok()) {
    const QString why = trap.error() ? trap.error()->text() : QStringLiteral("connection lost");
    // Undoes a partial result, including the screen growth. The delete may fail in turn if the
    // monitor was never defined, so it gets its own trap.
    XErrorTrap cleanup(conn);
    XGrabServer(dpy);
    XRRDeleteMonitor(dpy, conn.root(), atom);
    impl_->shrinkBack();
    XUngrabServer(dpy);
    cleanup.ok();
    log::host("virtual display " + spec.name + " could not be defined: " + why);
    return nullptr;
  }
  // Recorded only after the server accepted the monitor. atomNames keeps the prefixed name, which
  // nameOf() falls back to once removeMonitor() has erased the requested one.
  impl_->ownNames[atom] = spec.name;
  impl_->atomNames[atom] = name;
  impl_->announceChange();
  return std::make_unique<X11VirtualDisplay>(impl_, atom);
}

bool X11DisplayBackend::configureMirror(DisplayId, std::optional<DisplayId> master) {
  // Ending a mirroring that cannot exist is trivially done; starting one is
  // refused: X11 has no scaled mirroring of one monitor onto another.
  return !master.has_value();
}

}  // namespace qm::x11
