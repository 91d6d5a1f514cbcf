#pragma once

#include "host/ClipboardPort.h"

#include <QString>

#include <optional>

namespace qm {

// Tells the host session when the host's clipboard text changed, so that it
// can go to the viewer. A change is noticed by the clipboard's change count,
// not by comparing texts: the same text copied twice is sent twice, and the
// text already on the clipboard when the session starts is not sent at all.
// Text that this process put on the clipboard (a viewer's) never comes back
// from poll(), however late its write landed.
//
// Every operation may reach the program that owns the clipboard and wait for
// it: the owner runs them off the main thread, one at a time.
class ClipboardTracker {
 public:
  explicit ClipboardTracker(ClipboardPort& port);

  // The clipboard's text when it changed since the last look, else none. A
  // change is used up whether or not it brought text.
  std::optional<QString> poll();

  // Puts the viewer's text on the clipboard without it coming back from poll().
  void write(const QString& text);

  // The clipboard's text now, whether or not it changed, with the change
  // count read just before it. Hand the count to markSeen() once the text
  // has been dealt with.
  struct Snapshot {
    std::optional<QString> text;
    qint64 changeCount = 0;
  };
  Snapshot read() const;
  // Changes up to `changeCount` were dealt with elsewhere; a later change
  // still comes from poll().
  void markSeen(qint64 changeCount);

  qint64 lastChange() const { return lastChange_; }

 private:
  ClipboardPort& port_;
  qint64 lastChange_;
};

}  // namespace qm
