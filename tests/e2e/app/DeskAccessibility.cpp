/*
 * Reads one program's widgets over AT-SPI into plain JSON trees and searches those trees. The
 * constructor joins the bus and registers a listener; from then on an event adds its source's
 * top-level window to the shared State. windows() finds the application with the asked process id,
 * describes its listed windows recursively, then adds the remembered ones that are still showing.
 * findNode() works on that JSON alone, so it makes no bus calls and sees only the moment of the
 * snapshot. References are dropped once read, except the windows held in State until destruction.
 */
#include "DeskAccessibility.h"

#include <QRegularExpression>

#include <set>
#include <vector>

// glib and libatspi after Qt (this file is built without Qt's keywords).
#include <atspi/atspi.h>

namespace qm::e2e {

namespace {

// A deep tree is a program gone wrong, not a window.
constexpr int kMaxDepth = 40;
// Children beyond this many under one node are silently left out of the tree.
constexpr int kMaxChildren = 500;

// Takes ownership of a string from libatspi and frees it; null, as after a failed call, becomes an
// empty string.
QString take(gchar* text) {
  const QString s = text ? QString::fromUtf8(text) : QString();
  g_free(text);
  return s;
}

// Clearing also sets the caller's pointer back to null, which GLib requires before the same
// variable goes into another call. Several callers ignore the result and call this just for that
// reset.
bool failed(GError*& error) {
  if (!error) return false;
  g_clear_error(&error);
  return true;
}

// States are given by their GLib enum nicks, so ATSPI_STATE_SHOWING becomes "showing". These are
// the words a findNode() step has to use. A node without a state set gets an empty array.
QJsonArray stateNames(AtspiAccessible* a) {
  QJsonArray names;
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return names;
  GArray* states = atspi_state_set_get_states(set);
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
  for (guint i = 0; states && i < states->len; ++i) {
    const GEnumValue* v = g_enum_get_value(klass, g_array_index(states, AtspiStateType, i));
    if (v) names.append(QString::fromLatin1(v->value_nick));
  }
  g_type_class_unref(klass);
  if (states) g_array_free(states, TRUE);
  g_object_unref(set);
  return names;
}

// One node and, below `depth`, its children.
QJsonObject describe(AtspiAccessible* a, int depth) {
  // One error variable serves all the calls below, so failed() must run after each of them. A
  // property that cannot be read becomes an empty string and the node is still returned.
  GError* error = nullptr;
  QJsonObject node;
  node.insert("role", take(atspi_accessible_get_role_name(a, &error)));
  failed(error);
  node.insert("name", take(atspi_accessible_get_name(a, &error)));
  failed(error);
  node.insert("description", take(atspi_accessible_get_description(a, &error)));
  failed(error);
  node.insert("states", stateNames(a));
  // The rectangle is in screen coordinates, so it can be used for mouse input directly. The four
  // keys are absent when the node has no component interface or its extents cannot be read.
  if (AtspiComponent* component = atspi_accessible_get_component_iface(a)) {
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error)) {
      node.insert("x", r->x);
      node.insert("y", r->y);
      node.insert("w", r->width);
      node.insert("h", r->height);
      g_free(r);
    }
    failed(error);
    g_object_unref(component);
  }
  if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
    // The end offset -1 asks for the text up to its end.
    node.insert("text", take(atspi_text_get_text(text, 0, -1, &error)));
    failed(error);
    g_object_unref(text);
  }
  QJsonArray children;
  // windows() starts at depth 1, so nodes at depth 40 are still described but get an empty
  // "children".
  if (depth < kMaxDepth) {
    const int count = atspi_accessible_get_child_count(a, &error);
    if (!failed(error)) {
      for (int i = 0; i < count && i < kMaxChildren; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
        // A child that vanished since the count was taken is skipped and its siblings are still
        // read.
        if (failed(error) || !child) continue;
        children.append(describe(child, depth + 1));
        g_object_unref(child);
      }
    }
  }
  node.insert("children", children);
  return node;
}

// Keys absent from the step are not checked, so an empty step matches any node. Role and
// description must be equal; every wanted state must be present, and extra states on the node do
// no harm.
bool stepMatches(const QJsonObject& node, const QJsonObject& step) {
  if (step.contains("role") && node.value("role") != step.value("role")) return false;
  if (step.contains("description") && node.value("description") != step.value("description")) return false;
  const QJsonArray states = node.value("states").toArray();
  for (const QJsonValue& wanted : step.value("states").toArray())
    if (!states.contains(wanted)) return false;
  if (!step.contains("name")) return true;
  const QString name = node.value("name").toString(), wanted = step.value("name").toString();
  // A missing or unknown "match" falls through to the exact comparison at the end. The regex is
  // not anchored: "Sen" matches "Send" unless the pattern has its own ^ and $.
  const QString how = step.value("match").toString();
  if (how == "prefix") return name.startsWith(wanted);
  if (how == "contains") return name.contains(wanted);
  if (how == "regex") return QRegularExpression(wanted).match(name).hasMatch();
  return name == wanted;
}

// Tests the children of `node`, never `node` itself, against path[step]. The callers keep `step`
// below path.size(), since path.at() needs a valid index.
std::optional<QJsonObject> search(const QJsonObject& node, const QJsonArray& path, qsizetype step) {
  const QJsonArray children = node.value("children").toArray();
  for (const QJsonValue& c : children) {
    const QJsonObject child = c.toObject();
    if (stepMatches(child, path.at(step).toObject())) {
      if (step + 1 == path.size()) {
        QJsonObject found = child;
        found.remove("children");
        return found;
      }
      // A match whose later steps fail is not final. With the path dialog, button and a dialog
      // without a button, the search goes on below that dialog for another dialog, then on to its
      // siblings.
      if (auto deeper = search(child, path, step + 1)) return deeper;
    }
    if (auto below = search(child, path, step)) return below;
  }
  return std::nullopt;
}

}  // namespace

struct DeskAccessibility::State {
  bool ok = false;
  AtspiEventListener* listener = nullptr;
  // Top-level windows seen through events, popups among them; held.
  std::vector<AtspiAccessible*> seen;

  // The callback owns the event and must free it. `data` is the State passed at registration; it
  // sits on the heap behind state_, so its address stays the same for the reader's whole life.
  static void onEvent(AtspiEvent* event, void* data) {
    static_cast<State*>(data)->remember(event->source);
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  // The window `a` is in: its ancestor just below the application.
  void remember(AtspiAccessible* a) {
    if (!a) return;
    GError* error = nullptr;
    // An own reference, because freeing the event drops the one the event holds.
    AtspiAccessible* node = static_cast<AtspiAccessible*>(g_object_ref(a));
    for (int i = 0; i < kMaxDepth; ++i) {
      AtspiAccessible* parent = atspi_accessible_get_parent(node, &error);
      if (failed(error) || !parent) break;
      const AtspiRole role = atspi_accessible_get_role(parent, &error);
      // Stops with `node` just below the application. For application > window > panel > button,
      // the climb from the button ends at the window. A failed role query ends it too, keeping the
      // highest node reached.
      if (failed(error) || role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_DESKTOP_FRAME) {
        g_object_unref(parent);
        break;
      }
      // The parent's reference replaces the child's, so exactly one is held at any time.
      g_object_unref(node);
      node = parent;
    }
    for (AtspiAccessible* s : seen)
      if (s == node) {
        // Already known: the reference from the climb is dropped, so `seen` holds one for each
        // entry.
        g_object_unref(node);
        return;
      }
    seen.push_back(node);
  }
};

DeskAccessibility::DeskAccessibility() : state_(std::make_unique<State>()) {
  const int rc = atspi_init();
  // atspi_init() gives 0 on success and 1 when it was already initialised; both are fine. On any
  // other outcome ok stays false and windows() returns an empty list.
  if ((rc != 0 && rc != 1) || !atspi_get_a11y_bus()) return;
  // Read what the program says now, not what a cache remembers.
  AtspiAccessible* desktop = atspi_get_desktop(0);
  atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
  g_object_unref(desktop);
  state_->listener = atspi_event_listener_new(&State::onEvent, state_.get(), nullptr);
  GError* error = nullptr;
  for (const char* kind :
       {"object:state-changed:showing", "object:state-changed:focused", "window:activate"}) {
    // An event kind that cannot be registered does not make the reader unusable; its error is
    // cleared and the next kind is tried.
    atspi_event_listener_register(state_->listener, kind, &error);
    failed(error);
  }
  state_->ok = true;
}

DeskAccessibility::~DeskAccessibility() {
  for (AtspiAccessible* s : state_->seen) g_object_unref(s);
  if (state_->listener) g_object_unref(state_->listener);
}

bool DeskAccessibility::ok() const {
  return state_->ok;
}

// The result is built afresh on each call, and only the first application with this process id is
// read.
QJsonArray DeskAccessibility::windows(qint64 pid) {
  QJsonArray out;
  if (!state_->ok) return out;
  GError* error = nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const int apps = atspi_accessible_get_child_count(desktop, &error);
  failed(error);
  for (int i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (failed(error) || !app) continue;
    const qint64 appPid = atspi_accessible_get_process_id(app, &error);
    if (failed(error) || appPid != pid) {
      g_object_unref(app);
      continue;
    }
    atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
    // Object paths of the windows the application lists itself, so that a remembered window that
    // is also listed is not reported twice.
    std::set<QString> listed;
    const int count = atspi_accessible_get_child_count(app, &error);
    failed(error);
    for (int w = 0; w < count; ++w) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &error);
      if (failed(error) || !window) continue;
      listed.insert(QString::fromUtf8(ATSPI_OBJECT(window)->path));
      out.append(describe(window, 1));
      g_object_unref(window);
    }
    g_object_unref(app);
    // The popups: windows of this program known from its events, still
    // showing, and not among the listed ones.
    for (AtspiAccessible* s : state_->seen) {
      if (atspi_accessible_get_process_id(s, &error) != pid || failed(error)) {
        failed(error);
        continue;
      }
      if (listed.count(QString::fromUtf8(ATSPI_OBJECT(s)->path))) continue;
      // `seen` is never pruned, so a closed popup may still be in it; the "showing" state decides
      // whether it is reported.
      const QJsonObject node = describe(s, 1);
      if (node.value("states").toArray().contains("showing")) out.append(node);
    }
    break;
  }
  g_object_unref(desktop);
  return out;
}

std::optional<QJsonObject> findNode(const QJsonArray& roots, const QJsonArray& path) {
  if (path.isEmpty()) return std::nullopt;
  // The roots are wrapped as children of a made-up node because search() only tests children; this
  // way a window itself can match the first step.
  QJsonObject top;
  top.insert("children", roots);
  return search(top, path, 0);
}

}  // namespace qm::e2e
