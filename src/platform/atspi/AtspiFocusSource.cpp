#include "platform/atspi/AtspiFocusSource.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <dbus/dbus.h>

// glib and libatspi after Qt: glib's headers define names Qt's moc keywords
// would otherwise clash with.
#include <atspi/atspi.h>

namespace qm::atspi {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libatspi keeps one connection and one event context for the process and is
// not thread-safe: every use goes through this lock.
std::mutex gMutex;
GMainContext* gContext = nullptr;

// libatspi finds its bus through the session bus unless told its address;
// without either it fails an assertion inside libdbus, which ends the
// process.
bool busReachable() {
  const char* address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (address && *address) return true;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (!session) return false;
  dbus_connection_close(session);
  dbus_connection_unref(session);
  return true;
}

bool initialise() {
  if (gContext) return true;
  if (!busReachable()) return false;
  const int rc = atspi_init();
  if (rc != 0 && rc != 1) return false;  // 1: initialised before us
  // A start that found no bus counts as done for libatspi: a second
  // atspi_init() answers 1 and every later call would use the missing bus.
  if (!atspi_get_a11y_bus()) return false;
  // Events are dispatched from our own context, pumped at each poll, and not
  // from whatever context the thread's event loop happens to run.
  gContext = g_main_context_new();
  atspi_set_main_context(gContext);
  atspi_set_timeout(AtspiFocusSource::kTimeoutMs, AtspiFocusSource::kTimeoutMs);
  return true;
}

// Frees a GError and tells whether there was one.
bool failed(GError*& error) {
  if (!error) return false;
  g_clear_error(&error);
  return true;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  const bool has =
      atspi_state_set_contains(set, state) && !atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT);
  g_object_unref(set);
  return has;
}

bool isTextRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_DOCUMENT_TEXT:
      return true;
    default:
      return false;
  }
}

std::optional<QRectF> toRect(AtspiRect* r) {
  if (!r) return std::nullopt;
  QRectF rect(r->x, r->y, r->width, r->height);
  g_free(r);
  return rect;
}

std::optional<QRectF> characterExtents(AtspiText* text, int offset) {
  GError* error = nullptr;
  auto r = toRect(atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &error));
  if (failed(error) || !r || r->height() <= 0) return std::nullopt;
  return r;
}

// The insertion point: the left edge of the character after it, or, at the
// end of the text (where toolkits give an empty box), the right edge of the
// character before it.
std::optional<QRectF> caretOf(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (!text) return std::nullopt;
  std::optional<QRectF> caret;
  GError* error = nullptr;
  const int offset = atspi_text_get_caret_offset(text, &error);
  if (!failed(error) && offset >= 0) {
    if (auto r = characterExtents(text, offset)) {
      caret = QRectF(r->x(), r->y(), 1, r->height());
    } else if (offset > 0) {
      if (auto before = characterExtents(text, offset - 1))
        caret = QRectF(before->right(), before->y(), 1, before->height());
    }
  }
  g_object_unref(text);
  return caret;
}

std::optional<QRectF> frameOf(AtspiAccessible* a) {
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (!component) return std::nullopt;
  GError* error = nullptr;
  auto r = toRect(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error));
  g_object_unref(component);
  if (failed(error)) return std::nullopt;
  return r;
}

// Depth-first search below `a` for the focused element, bounded in nodes.
AtspiAccessible* findFocused(AtspiAccessible* a, int depth, int& budget) {
  if (--budget < 0 || depth > 40) return nullptr;
  if (hasState(a, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(a));
  // Tables and lists that manage their descendants can hold thousands of
  // children; their focused child announces itself with an event.
  if (hasState(a, ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(a, &error);
  if (failed(error)) return nullptr;
  for (int i = 0; i < count && budget > 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &error);
    if (failed(error) || !child) continue;
    AtspiAccessible* found = findFocused(child, depth + 1, budget);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

}  // namespace

struct AtspiFocusSource::State {
  AtspiEventListener* listener = nullptr;
  AtspiAccessible* current = nullptr;  // a reference of ours
  SteadyClock::time_point lastSearch{};

  void setCurrent(AtspiAccessible* a) {  // takes a reference of its own
    AtspiAccessible* old = current;
    current = a ? static_cast<AtspiAccessible*>(g_object_ref(a)) : nullptr;
    if (old) g_object_unref(old);
  }

  static void onEvent(AtspiEvent* event, void* data) {
    auto* self = static_cast<State*>(data);
    if (event->source) {
      if (event->detail1) {
        self->setCurrent(event->source);
      } else if (event->source == self->current) {
        self->setCurrent(nullptr);
      }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  // Handles the events that arrived since the last poll.
  void pump() {
    for (int i = 0; i < 10000 && g_main_context_iteration(gContext, FALSE); ++i) {
    }
  }

  void search() {
    lastSearch = SteadyClock::now();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    GError* error = nullptr;
    const int apps = atspi_accessible_get_child_count(desktop, &error);
    for (int i = 0; !failed(error) && i < apps && !current; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (failed(error) || !app) continue;
      const int windows = atspi_accessible_get_child_count(app, &error);
      for (int w = 0; !failed(error) && w < windows && !current; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &error);
        if (failed(error) || !window) continue;
        if (hasState(window, ATSPI_STATE_ACTIVE)) {
          int budget = 3000;
          if (AtspiAccessible* found = findFocused(window, 0, budget)) {
            setCurrent(found);
            g_object_unref(found);
          }
        }
        g_object_unref(window);
      }
      g_clear_error(&error);
      g_object_unref(app);
    }
    g_clear_error(&error);
    g_object_unref(desktop);
  }
};

std::unique_ptr<AtspiFocusSource> AtspiFocusSource::create() {
  std::lock_guard lock(gMutex);
  if (!initialise()) return nullptr;
  auto state = std::make_unique<State>();
  state->listener = atspi_event_listener_new(&State::onEvent, state.get(), nullptr);
  GError* error = nullptr;
  if (!atspi_event_listener_register(state->listener, "object:state-changed:focused", &error)) {
    g_clear_error(&error);
    g_object_unref(state->listener);
    return nullptr;
  }
  return std::unique_ptr<AtspiFocusSource>(new AtspiFocusSource(std::move(state)));
}

AtspiFocusSource::AtspiFocusSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

AtspiFocusSource::~AtspiFocusSource() {
  std::lock_guard lock(gMutex);
  GError* error = nullptr;
  atspi_event_listener_deregister(state_->listener, "object:state-changed:focused", &error);
  g_clear_error(&error);
  g_object_unref(state_->listener);
  state_->setCurrent(nullptr);
  // Events still queued for this listener must not reach the freed state.
  state_->pump();
}

bool AtspiFocusSource::available() {
  std::lock_guard lock(gMutex);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  GError* error = nullptr;
  atspi_accessible_get_child_count(desktop, &error);
  g_object_unref(desktop);
  return !failed(error);
}

std::optional<FocusedElement> AtspiFocusSource::focused() {
  std::lock_guard lock(gMutex);
  state_->pump();
  // libatspi answers role and states from its cache, even for an element
  // whose application has quit; ask the application itself. An element that
  // is gone, or lost the focus without telling, no longer counts.
  AtspiRole role = ATSPI_ROLE_INVALID;
  if (AtspiAccessible* held = state_->current) {
    atspi_accessible_clear_cache(held);
    GError* error = nullptr;
    role = atspi_accessible_get_role(held, &error);
    if (failed(error) || !hasState(held, ATSPI_STATE_FOCUSED)) state_->setCurrent(nullptr);
  }
  if (!state_->current && SteadyClock::now() - state_->lastSearch >= kSearchInterval) {
    state_->search();
    if (state_->current) {
      GError* error = nullptr;
      role = atspi_accessible_get_role(state_->current, &error);
      if (failed(error)) state_->setCurrent(nullptr);
    }
  }
  AtspiAccessible* a = state_->current;
  if (!a) return std::nullopt;
  FocusedElement element;
  element.isText = isTextRole(role);
  if (element.isText) {
    element.caret = caretOf(a);
    element.frame = frameOf(a);
  }
  return element;
}

}  // namespace qm::atspi
