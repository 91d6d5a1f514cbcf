/*
 * Marks chosen widgets with a dynamic property, which a process-wide accessibility factory looks
 * for to give just those widgets the Window role.
 */
#include "kit/WindowAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace qm::kit {
namespace {

constexpr const char* kWindowProperty = "qmAccessibleWindow";

QAccessibleInterface* windowInterface(const QString&, QObject* object) {
  // Null sends Qt on to its other factories, so unmarked widgets keep their usual interface.
  if (!object || !object->isWidgetType() || !object->property(kWindowProperty).toBool()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
}

}  // namespace

void describeWindow(QWidget* window, const QString& description) {
  // Installing twice is a no-op.
  QAccessible::installFactory(windowInterface);
  window->setProperty(kWindowProperty, true);
  window->setAccessibleDescription(description);
}

}  // namespace qm::kit
