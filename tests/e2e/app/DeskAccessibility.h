#pragma once

// What one program shows on the desktop's accessibility bus, read as any
// assistive technology reads it (libatspi): its windows with their widgets,
// each with role, name, states, screen rectangle and, for text fields, text.
//
// Qt leaves popups (the tray's panel, popovers, menus) out of the
// application's list of windows; they are found through the events their
// widgets send when they show or take the focus, which this reader listens
// to from the start.
//
// libatspi binds to the first bus it meets: one reader per process, on the
// main thread (its events are dispatched by the GLib context the Qt event
// loop runs).

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

namespace qm::e2e {

class DeskAccessibility {
 public:
  DeskAccessibility();
  ~DeskAccessibility();
  DeskAccessibility(const DeskAccessibility&) = delete;
  DeskAccessibility& operator=(const DeskAccessibility&) = delete;

  // False when the accessibility bus could not be reached.
  bool ok() const;

  // The windows of the program with this process id, popups included, each a
  // node {"role","name","description","states":[…],"x","y","w","h",
  // "text"?,"children":[…]}; empty while the program is not on the bus.
  QJsonArray windows(qint64 pid);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first node under `roots` (depth first) that matches every step of
// `path` in turn, each step searched under the previous step's node. A step
// is {"role"?, "name"?, "match"?: "exact" (default) | "prefix" | "contains" |
// "regex", "states"?: [states the node must have], "description"?: the exact
// description}. Children are left out of the returned node.
std::optional<QJsonObject> findNode(const QJsonArray& roots, const QJsonArray& path);

}  // namespace qm::e2e
