#include "platform/x11/XConnection.h"

#include <X11/Xlib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace qm::x11 {

struct XConnectionState {
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> broken{false};
  mutable std::mutex mutex;
  std::optional<XErrorInfo> last;
};

namespace {

// Which connection an error belongs to. The handlers run inside Xlib with the
// display locked, so nothing here may call Xlib while holding this lock.
std::mutex gRegistryMutex;
std::unordered_map<Display*, std::shared_ptr<XConnectionState>>& registry() {
  static auto* map = new std::unordered_map<Display*, std::shared_ptr<XConnectionState>>;
  return *map;
}

std::shared_ptr<XConnectionState> stateOf(Display* display) {
  std::lock_guard lock(gRegistryMutex);
  auto it = registry().find(display);
  return it == registry().end() ? nullptr : it->second;
}

int onError(Display* display, XErrorEvent* event) {
  // Errors on connections that are not ours (the GUI toolkit's) are dropped,
  // which is what that toolkit does with them too.
  if (auto state = stateOf(display)) {
    XErrorInfo info;
    info.errorCode = event->error_code;
    info.requestCode = event->request_code;
    info.minorCode = event->minor_code;
    info.serial = event->serial;
    info.resourceId = event->resourceid;
    {
      std::lock_guard lock(state->mutex);
      state->last = info;
    }
    state->errors.fetch_add(1);
  }
  return 0;
}

int onIoError(Display* display) {
  if (auto state = stateOf(display)) state->broken = true;
  return 0;
}

// Replaces Xlib's default, which ends the process. Returning leaves the
// display flagged as failed; later calls on it return at once.
void onIoErrorExit(Display* display, void*) {
  if (auto state = stateOf(display)) state->broken = true;
}

void installHandlers() {
  // Another library (the GUI toolkit's X connection) may have set its own
  // handler since; ours must be the one that sees our connections' errors.
  XSetErrorHandler(&onError);
}

}  // namespace

QString XErrorInfo::text() const {
  static const char* const names[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  const QString name = errorCode >= 0 && errorCode < int(std::size(names))
                           ? QString::fromLatin1(names[errorCode])
                           : QStringLiteral("error %1").arg(errorCode);
  return QStringLiteral("%1 (request %2.%3)").arg(name).arg(requestCode).arg(minorCode);
}

void initializeXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetIOErrorHandler(&onIoError);
  });
  installHandlers();
}

std::unique_ptr<XConnection> XConnection::open(const QByteArray& displayName) {
  initializeXlib();
  Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
  if (!display) return nullptr;
  auto state = std::make_shared<XConnectionState>();
  {
    std::lock_guard lock(gRegistryMutex);
    registry()[display] = state;
  }
  XSetIOErrorExitHandler(display, &onIoErrorExit, nullptr);
  return std::unique_ptr<XConnection>(new XConnection(display, std::move(state)));
}

XConnection::XConnection(Display* display, std::shared_ptr<XConnectionState> state)
    : display_(display), state_(std::move(state)) {}

XConnection::~XConnection() {
  XCloseDisplay(display_);
  // Xlib may hand the same address to a connection opened meanwhile by another
  // thread; drop the entry only while it is still ours.
  std::lock_guard lock(gRegistryMutex);
  auto it = registry().find(display_);
  if (it != registry().end() && it->second == state_) registry().erase(it);
}

int XConnection::screen() const {
  return DefaultScreen(display_);
}
unsigned long XConnection::root() const {
  return RootWindow(display_, DefaultScreen(display_));
}
int XConnection::fd() const {
  return ConnectionNumber(display_);
}
QByteArray XConnection::displayName() const {
  return QByteArray(DisplayString(display_));
}
bool XConnection::isBroken() const {
  return state_->broken.load();
}
uint64_t XConnection::errorCount() const {
  return state_->errors.load();
}

std::optional<XErrorInfo> XConnection::lastError() const {
  std::lock_guard lock(state_->mutex);
  return state_->last;
}

XErrorTrap::XErrorTrap(XConnection& connection)
    : connection_(connection), startCount_(connection.errorCount()) {
  installHandlers();
}

bool XErrorTrap::ok() {
  if (!connection_.isBroken()) XSync(connection_.display(), False);
  if (connection_.isBroken()) return false;
  if (connection_.errorCount() == startCount_) return true;
  error_ = connection_.lastError();
  return false;
}

}  // namespace qm::x11
