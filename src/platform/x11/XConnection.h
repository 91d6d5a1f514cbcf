#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

// Xlib's own name for a connection; declared here so that users of this header
// need not pull in <X11/Xlib.h> and its macros (None, Bool, Status, ...).
typedef struct _XDisplay Display;

namespace qm::x11 {

struct XConnectionState;

// One X protocol error as the server reported it.
struct XErrorInfo {
  int errorCode = 0;    // BadValue, BadMatch, ...
  int requestCode = 0;  // major opcode of the failed request
  int minorCode = 0;    // minor opcode (extension requests)
  unsigned long serial = 0;
  unsigned long resourceId = 0;

  // "BadMatch (request 130.4)", for log lines.
  QString text() const;
};

// Prepares Xlib for use from several threads and installs the process-wide
// error handlers. Called by XConnection::open(); call it yourself before any
// other Xlib use in the process (for instance before the GUI connects), since
// Xlib must be made thread-safe before its first call.
void initializeXlib();

// An Xlib connection with an error scheme in which an X error is a failed
// operation, never the end of the process:
// - protocol errors are recorded for the connection that caused them (see
//   XErrorTrap) instead of going to Xlib's default handler, which exits;
// - a broken connection (the server went away) marks the connection broken and
//   returns, where Xlib would exit; every later call on it fails quietly.
// A connection is used by one thread at a time; give each thread its own.
class XConnection {
 public:
  // Connects to the named display, or to $DISPLAY when the name is empty.
  // Returns null when no connection can be made.
  static std::unique_ptr<XConnection> open(const QByteArray& displayName = {});
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  int screen() const;
  unsigned long root() const;  // Window
  int fd() const;              // for polling its events
  QByteArray displayName() const;

  // The connection to the server is lost; nothing sent on it arrives.
  bool isBroken() const;
  // Protocol errors seen on this connection since it was opened.
  uint64_t errorCount() const;
  std::optional<XErrorInfo> lastError() const;

 private:
  XConnection(Display* display, std::shared_ptr<XConnectionState> state);

  Display* display_;
  std::shared_ptr<XConnectionState> state_;
  friend class XErrorTrap;
};

// Scoped check of a group of requests:
//
//   XErrorTrap trap(conn);
//   XShmGetImage(conn.display(), ...);
//   if (!trap.ok()) ... // the grab failed
//
// ok() waits until the server has handled every request sent so far (XSync)
// and tells whether the connection is intact and no error arrived for it since
// the trap began. Traps nest.
class XErrorTrap {
 public:
  explicit XErrorTrap(XConnection& connection);
  bool ok();
  // The last error seen since the trap began, after ok() said false.
  std::optional<XErrorInfo> error() const { return error_; }

 private:
  XConnection& connection_;
  uint64_t startCount_;
  std::optional<XErrorInfo> error_;
};

}  // namespace qm::x11
