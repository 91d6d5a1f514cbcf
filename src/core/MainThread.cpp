/*
 * Tells whether the caller runs on the application object's thread and queues work there; without
 * an application object both functions answer false.
 */
#include "core/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace qm {

bool onMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

bool postToMain(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return false;
  return QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace qm
