/*
 * Finds out, by asynchronous D-Bus calls, which of two desktop shells can show its overview, and
 * toggles it there. A check runs at construction and again when either watched service changes
 * owner. It asks GNOME Shell first, then KWin's shortcut component if no Boolean came back, and
 * hands the result to set(), which stores it and emits the signals. toggle() acts on the stored
 * result without a new check.
 */
#include "platform/dbus/DesktopOverview.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace qm::dbus {
namespace {

const QString kGnomePath = QStringLiteral("/org/gnome/Shell");
const QString kShortcutsPath = QStringLiteral("/component/kwin");
const QString kShortcutsInterface = QStringLiteral("org.kde.kglobalaccel.Component");
const QString kOverviewShortcut = QStringLiteral("Overview");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Get and Set both take an interface name and a property name first. The interface is called the
// same as the service, so one constant serves for both. For Set the caller still has to append the
// new value.
QDBusMessage overviewActive(const QString& member) {
  QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(DesktopOverview::kGnomeService),
                                                  kGnomePath, kProperties, member);
  m << QString::fromLatin1(DesktopOverview::kGnomeService) << QStringLiteral("OverviewActive");
  // Asking must not make the bus start the shell: an absent one answers with an error, which
  // check() takes as a no.
  m.setAutoStartService(false);
  return m;
}

QDBusMessage shortcuts(const QString& member) {
  QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(DesktopOverview::kShortcutsService),
                                                  kShortcutsPath, kShortcutsInterface, member);
  m.setAutoStartService(false);  // only a shell that runs
  return m;
}

}  // namespace

// The watcher is given bus_, not the parameter, which has been moved from by then. This relies on
// bus_ being declared before watcher_.
DesktopOverview::DesktopOverview(QDBusConnection sessionBus, QObject* parent)
    : QObject(parent),
      bus_(std::move(sessionBus)),
      watcher_(QString::fromLatin1(kGnomeService), bus_, QDBusServiceWatcher::WatchForOwnerChange) {
  watcher_.addWatchedService(QString::fromLatin1(kShortcutsService));
  connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &DesktopOverview::check);
  check();
}

void DesktopOverview::set(Shell shell) {
  if (shell_.exchange(shell) != shell) emit availabilityChanged();
  emit checked();
}

void DesktopOverview::check() {
  // GNOME Shell first: a session may run kglobalaccel beside it.
  const int check = ++checks_;
  auto* gnome = new QDBusPendingCallWatcher(bus_.asyncCall(overviewActive(QStringLiteral("Get"))), this);
  connect(gnome, &QDBusPendingCallWatcher::finished, this, [this, check](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    // A service changed owner while this call was under way, so a newer check decides. With check
    // 1 and checks_ at 2, this answer ends here and emits nothing.
    if (check != checks_) return;
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isValid() && reply.value().variant().typeId() == QMetaType::Bool) return set(Shell::gnome);
    auto* kwin =
        new QDBusPendingCallWatcher(bus_.asyncCall(shortcuts(QStringLiteral("shortcutNames"))), this);
    connect(kwin, &QDBusPendingCallWatcher::finished, this, [this, check](QDBusPendingCallWatcher* call) {
      call->deleteLater();
      if (check != checks_) return;
      const QDBusPendingReply<QStringList> reply = *call;
      set(reply.isValid() && reply.value().contains(kOverviewShortcut) ? Shell::kwin : Shell::none);
    });
  });
}

void DesktopOverview::toggle() {
  switch (shell_.load()) {
    case Shell::none:
      return;
    case Shell::gnome: {
      auto* get = new QDBusPendingCallWatcher(bus_.asyncCall(overviewActive(QStringLiteral("Get"))), this);
      connect(get, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isValid()) return;
        QDBusMessage set = overviewActive(QStringLiteral("Set"));
        // The property can only be set, not flipped, so the value just read is sent back negated:
        // true becomes false and the overview closes. Set expects a variant, hence the
        // QDBusVariant wrapper.
        set << QVariant::fromValue(QDBusVariant(!reply.value().variant().toBool()));
        bus_.asyncCall(set);
      });
      return;
    }
    case Shell::kwin: {
      QDBusMessage invoke = shortcuts(QStringLiteral("invokeShortcut"));
      invoke << kOverviewShortcut;
      bus_.asyncCall(invoke);
      return;
    }
  }
}

}  // namespace qm::dbus
