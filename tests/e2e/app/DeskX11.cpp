/*
 * Drives the mouse and keyboard of an X display through XTEST and reads back pixels, windows and
 * tray icons with plain Xlib. Everything goes through the one connection opened in the
 * constructor; ok() must be true before the other methods are called, as they use it unchecked.
 * Input methods queue fake events and then XSync, which waits until the server has processed them,
 * not until a program has reacted. Reading methods cope with windows that disappear midway,
 * because X errors are ignored and the failed calls yield empty values.
 */
#include "DeskX11.h"

#include <QColor>
#include <QJsonObject>
#include <QStringList>

#include <vector>

// Xlib last: its macros clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace qm::e2e {

namespace {

// Depth of the window tree searched for a tray icon.
constexpr int kMaxDepth = 12;
// In milliseconds, given to XTEST as the wait before an event.
constexpr unsigned long kSameKeyAgainMs = 20;

// Instance and class joined by a slash, as in "xterm/XTerm", so one substring search covers both.
// Empty when the window has no class hint or is gone.
QString className(Display* dpy, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, w, &hint)) return {};
  const QString s = QString::fromLatin1(hint.res_name ? hint.res_name : "") + '/' +
                    QString::fromLatin1(hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return s;
}

// Reads a property of 32-bit items, at most 4096 of them. Empty when the property is missing, has
// another type or format, or the window is gone.
std::vector<unsigned long> property(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands format 32 data over as an array of C longs, even where a long has 64 bits, so the
    // cast has to be to unsigned long and not to a 32-bit type.
    const auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// Read apart from property() because UTF-8 text has format 8, where `count` is a number of bytes.
QString title(Display* dpy, Window w) {
  Atom actual;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  QString out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 4096, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    out = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(count));
  if (data) XFree(data);
  return out;
}

// The window's rectangle on the screen, or none once it is unmapped or gone.
std::optional<QRect> screenRect(Display* dpy, Window w) {
  XWindowAttributes a{};
  // IsViewable means that the window and all its ancestors are mapped, so a window inside a hidden
  // parent counts as hidden too.
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The attributes give a position relative to the parent. Translating the window's own 0,0 to the
  // root gives the screen position.
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  return QRect(x, y, a.width, a.height);
}

// XQueryTree lists children from bottom to top. The list is copied so that it can be freed here.
std::vector<Window> children(Display* dpy, Window w) {
  Window root, parent, *list = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, w, &root, &parent, &list, &count) && list) out.assign(list, list + count);
  if (list) XFree(list);
  return out;
}

// A viewable window below `w` whose class contains `part`, inside a window of
// the tray program.
std::optional<Window> findIcon(Display* dpy, Window w, const QString& part, bool inTray, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  const QString cls = className(dpy, w);
  // Once true it holds for everything below this window, but as it is passed by value it does not
  // leak to siblings. A window of the same class outside the tray is therefore not taken for the
  // icon.
  inTray = inTray || cls.contains(QLatin1String("trayer"), Qt::CaseInsensitive);
  if (inTray && cls.contains(part, Qt::CaseInsensitive))
    if (auto r = screenRect(dpy, w); r && !r->isEmpty()) return w;
  for (Window c : children(dpy, w))
    if (auto r = findIcon(dpy, c, part, inTray, depth + 1)) return r;
  return std::nullopt;
}

// Errors from windows that vanish while they are read are expected.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

DeskX11::DeskX11() : dpy_(XOpenDisplay(nullptr)) {
  // Xlib's default handler ends the process on an error. The handler is global, so this applies to
  // every X connection in the process.
  XSetErrorHandler(ignoreErrors);
}

DeskX11::~DeskX11() {
  if (dpy_) XCloseDisplay(dpy_);
}

void DeskX11::moveTo(QPoint p) {
  // Screen -1 means the screen the pointer is on; CurrentTime is 0 and here means no delay.
  XTestFakeMotionEvent(dpy_, -1, p.x(), p.y(), CurrentTime);
  XSync(dpy_, False);
}

void DeskX11::press(QPoint p, int button) {
  moveTo(p);
  XTestFakeButtonEvent(dpy_, unsigned(button), True, CurrentTime);
  XSync(dpy_, False);
}

void DeskX11::release(QPoint p, int button) {
  moveTo(p);
  XTestFakeButtonEvent(dpy_, unsigned(button), False, CurrentTime);
  XSync(dpy_, False);
}

// All presses go out without delay and with a single sync at the end, so a count of 2 arrives as a
// fast double click.
void DeskX11::click(QPoint p, int button, int count) {
  moveTo(p);
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(dpy_, unsigned(button), True, CurrentTime);
    XTestFakeButtonEvent(dpy_, unsigned(button), False, CurrentTime);
  }
  XSync(dpy_, False);
}

// Queues one key event without syncing; keys() does that once for the whole chord. The key is used
// as it is, with no Shift added, so a capital letter in a chord needs "shift+a".
bool DeskX11::keyByName(const QString& name, bool down) {
  static const std::pair<const char*, const char*> aliases[] = {
      {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}, {"super", "Super_L"}};
  QByteArray x11Name = name.toLatin1();
  for (const auto& [alias, real] : aliases)
    if (name.compare(QLatin1String(alias), Qt::CaseInsensitive) == 0) x11Name = real;
  const KeySym sym = XStringToKeysym(x11Name.constData());
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
  if (!code) return false;
  XTestFakeKeyEvent(dpy_, code, down, CurrentTime);
  return true;
}

bool DeskX11::keys(const QString& chord) {
  const QStringList parts = chord.split('+');
  // The whole chord is checked before anything is pressed, so an unknown name in "ctrl+nosuchkey"
  // does not leave Control held down.
  for (const QString& p : parts)
    if (XStringToKeysym(p.toLatin1().constData()) == NoSymbol &&
        !QStringList{"ctrl", "shift", "alt", "super"}.contains(p, Qt::CaseInsensitive))
      return false;
  for (const QString& p : parts) keyByName(p, true);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) keyByName(*it, false);
  XSync(dpy_, False);
  return true;
}

bool DeskX11::type(const QString& text) {
  const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
  KeyCode last = 0;
  for (const QChar c : text) {
    // For printable ASCII the keysym has the same value as the character, so 'a' (0x61) needs no
    // table. Newline is mapped to Return, and other characters, tab included, end in false.
    const KeySym sym =
        c == '\n' ? XK_Return : (c.unicode() >= 0x20 && c.unicode() < 0x7f ? c.unicode() : NoSymbol);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (!code) return false;
    // Shift is needed when the symbol is on the key's second level and not its first: for 'A' the
    // key gives 'a' plain and 'A' shifted.
    const bool shifted =
        XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym && XkbKeycodeToKeysym(dpy_, code, 0, 1) == sym;
    // A key pressed again in the same millisecond as its release reads as
    // the keyboard's auto-repeat to X clients; a person's second press comes
    // later.
    const unsigned long delay = code == last ? kSameKeyAgainMs : CurrentTime;
    last = code;
    if (shifted) XTestFakeKeyEvent(dpy_, shift, True, delay);
    XTestFakeKeyEvent(dpy_, code, True, shifted ? CurrentTime : delay);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
  }
  XSync(dpy_, False);
  return true;
}

QImage DeskX11::grab(const QRect& r) {
  // A rectangle that reaches beyond the screen makes the server refuse the request, which ends in
  // a null image.
  XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), r.x(), r.y(), unsigned(r.width()),
                            unsigned(r.height()), AllPlanes, ZPixmap);
  if (!image) return {};
  QImage out(r.size(), QImage::Format_RGB32);
  for (int y = 0; y < r.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < r.width(); ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Expects red, green and blue in eight bits each, red highest: 0x336699 becomes 51, 102,
      // 153.
      line[x] = qRgb(int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff));
    }
  }
  XDestroyImage(image);
  return out;
}

QString DeskX11::colorAt(QPoint p) {
  const QImage one = grab(QRect(p, QSize(1, 1)));
  return one.isNull() ? QString() : QColor(one.pixel(0, 0)).name();
}

QJsonArray DeskX11::windows() {
  QJsonArray out;
  const Window root = DefaultRootWindow(dpy_);
  // The list comes from the window manager; without one that sets this property the result is
  // empty.
  for (unsigned long w : property(dpy_, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    const auto r = screenRect(dpy_, Window(w));
    if (!r) continue;
    // The client sets its process id itself, so it may be missing; 0 then stands for unknown.
    const auto pid = property(dpy_, Window(w), "_NET_WM_PID", XA_CARDINAL);
    out.append(QJsonObject{{"id", double(w)},
                           {"title", title(dpy_, Window(w))},
                           {"class", className(dpy_, Window(w))},
                           {"pid", pid.empty() ? 0.0 : double(pid.front())},
                           {"x", r->x()},
                           {"y", r->y()},
                           {"w", r->width()},
                           {"h", r->height()}});
  }
  return out;
}

unsigned long DeskX11::trayIcon(const QString& classPart) {
  // The search starts at the root window, outside any tray. 0 is no valid window id, so it can
  // mean "none".
  return findIcon(dpy_, DefaultRootWindow(dpy_), classPart, false, 0).value_or(0);
}

}  // namespace qm::e2e
