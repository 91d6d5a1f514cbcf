/*
 * Turns two kinds of keep-awake request into D-Bus inhibitions and hands out a number for each.
 * createAssertion blocks on a call to logind or to the screen saver service and files the result
 * in held_ under that number; releaseAssertion takes it out again and ends it. The two kinds end
 * differently: one by closing a descriptor, the other by a message carrying the cookie. The
 * destructor releases what is still held.
 */
#include "platform/dbus/DBusPowerPort.h"

#include <QDBusMessage>
#include <QDBusReply>

namespace qm::dbus {
namespace {

constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
constexpr char kScreenSaverService[] = "org.freedesktop.ScreenSaver";
constexpr char kScreenSaverInterface[] = "org.freedesktop.ScreenSaver";
// Desktops publish the interface at one or both of these paths.
constexpr const char* kScreenSaverPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};

}  // namespace

DBusPowerPort::DBusPowerPort(QDBusConnection systemBus, QDBusConnection sessionBus, QString applicationName,
                             std::function<void()> extraActivity)
    : systemBus_(std::move(systemBus)),
      sessionBus_(std::move(sessionBus)),
      applicationName_(std::move(applicationName)),
      extraActivity_(std::move(extraActivity)) {}

// Dropping held_ alone would close the logind locks but send no UnInhibit. Each pass erases the
// entry it releases, so the loop ends.
DBusPowerPort::~DBusPowerPort() {
  while (!held_.empty()) releaseAssertion(held_.begin()->first);
}

std::optional<quint32> DBusPowerPort::createAssertion(const QString& type, const QString& reason) {
  std::optional<Held> held;
  if (type == QLatin1String(kPreventUserIdleSystemSleep))
    held = inhibitIdle(reason);
  else if (type == QLatin1String(kPreventUserIdleDisplaySleep))
    held = inhibitScreenSaver(reason);
  if (!held) return std::nullopt;
  const quint32 id = nextId_++;
  // After 4294967295 the counter wraps to 0 and moves on to 1, so a wrap doesn't make 0 an id.
  if (nextId_ == 0) nextId_ = 1;
  held_.emplace(id, std::move(*held));
  return id;
}

void DBusPowerPort::releaseAssertion(quint32 id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  Held held = std::move(it->second);
  held_.erase(it);
  // An empty path marks a logind lock. Otherwise it is the path that answered Inhibit, and the
  // cookie goes back to that same object.
  if (!held.screenSaverPath.isEmpty()) {
    auto call = QDBusMessage::createMethodCall(kScreenSaverService, held.screenSaverPath,
                                               kScreenSaverInterface, "UnInhibit");
    call << held.cookie;
    sessionBus_.send(call);
  }
  // A logind lock ends when the last copy of its descriptor closes, which
  // happens as `held` goes out of scope here.
}

void DBusPowerPort::declareUserActivity(const QString& name) {
  Q_UNUSED(name);  // the desktop interfaces take no name
  auto call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPaths[0], kScreenSaverInterface,
                                             "SimulateUserActivity");
  // Sent without waiting for a reply, so the extra hook runs whatever the desktop makes of it.
  sessionBus_.send(call);
  if (extraActivity_) extraActivity_();
}

std::optional<DBusPowerPort::Held> DBusPowerPort::inhibitIdle(const QString& reason) {
  if (!systemBus_.isConnected()) return std::nullopt;
  auto call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, "Inhibit");
  call << QStringLiteral("idle") << applicationName_ << reason << QStringLiteral("block");
  QDBusReply<QDBusUnixFileDescriptor> reply = systemBus_.call(call, QDBus::Block, kCallTimeoutMs);
  if (!reply.isValid() || !reply.value().isValid()) return std::nullopt;
  Held held;
  // This copy keeps the descriptor, and with it the lock, open after the reply is gone.
  held.lock = reply.value();
  return held;
}

std::optional<DBusPowerPort::Held> DBusPowerPort::inhibitScreenSaver(const QString& reason) {
  if (!sessionBus_.isConnected()) return std::nullopt;
  for (const char* path : kScreenSaverPaths) {
    auto call = QDBusMessage::createMethodCall(kScreenSaverService, path, kScreenSaverInterface, "Inhibit");
    call << applicationName_ << reason;
    QDBusReply<quint32> reply = sessionBus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.isValid()) {
      Held held;
      held.screenSaverPath = QString::fromLatin1(path);
      held.cookie = reply.value();
      return held;
    }
    // Only a missing object is worth a second path; anything else (no
    // service, refused, timed out) would fail there too.
    const auto type = reply.error().type();
    // UnknownObject from the first path leads on to /ScreenSaver, while a timeout ends the loop
    // and spares the caller a second wait.
    if (type != QDBusError::UnknownObject && type != QDBusError::UnknownMethod &&
        type != QDBusError::UnknownInterface)
      break;
  }
  return std::nullopt;
}

}  // namespace qm::dbus
