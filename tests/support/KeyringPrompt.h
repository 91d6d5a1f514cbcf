#pragma once

// The keyring of the test's session locked as the desktop locks it, or
// unlocked from outside as the desktop's keyring program does, and the Secret
// Service's own prompts (gnome-keyring's, on the test's X display) answered
// the way a person would: the password typed (twice for a new keyring) and
// Return, or Escape.

#include "support/Wait.h"
#include "support/XKeyboard.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <signal.h>

namespace qm::test {

// Locks the collection that new items go to; "" or what went wrong.
inline QString lockKeyring() {
  QDBusInterface secrets("org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service");
  const QDBusReply<QDBusObjectPath> collection = secrets.call("ReadAlias", "default");
  if (!collection.isValid()) return collection.error().message();
  if (collection.value().path() == "/") return QStringLiteral("no default collection");
  const QDBusMessage reply =
      secrets.call("Lock", QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
  return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
}

// Unlocks the collection that new items go to with its password, without
// any prompt: the way the desktop's keyring program (or a login) opens it
// from outside the program under test. "" or what went wrong.
inline QString unlockKeyringElsewhere(const QString& password) {
  QDBusInterface secrets("org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service");
  const QDBusReply<QDBusObjectPath> collection = secrets.call("ReadAlias", "default");
  if (!collection.isValid()) return collection.error().message();
  // A plain session: the password travels over the private test bus.
  const QDBusMessage session =
      secrets.call("OpenSession", "plain", QVariant::fromValue(QDBusVariant(QString())));
  if (session.type() == QDBusMessage::ErrorMessage) return session.errorMessage();
  const QDBusObjectPath sessionPath = session.arguments().value(1).value<QDBusObjectPath>();
  QDBusArgument secret;
  secret.beginStructure();
  secret << sessionPath << QByteArray() << password.toUtf8() << QStringLiteral("text/plain");
  secret.endStructure();
  QDBusInterface internal("org.freedesktop.secrets", "/org/freedesktop/secrets",
                          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface");
  const QDBusMessage reply = internal.call(
      "UnlockWithMasterPassword", QVariant::fromValue(collection.value()), QVariant::fromValue(secret));
  return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
}

// The keyring's daemon stopped (SIGSTOP), as one still starting at login:
// it holds its name on the bus and answers nothing until it goes on again,
// at resume() or at the latest when this goes.
class StoppedKeyring {
 public:
  StoppedKeyring() {
    const QDBusReply<uint> pid =
        QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    if (pid.isValid() && ::kill(pid_t(pid.value()), SIGSTOP) == 0) pid_ = pid_t(pid.value());
  }
  ~StoppedKeyring() { resume(); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;

  bool stopped() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// The prompt's window if it is shown now, else "". Unlocking and creating a
// keyring show the same prompter's window.
inline QString shownKeyringPrompt() {
  QProcess search;
  search.start("xdotool", {"search", "--onlyvisible", "--class", "gcr-prompter"});
  search.waitForFinished(5000);
  return QString::fromLatin1(search.readAllStandardOutput()).section('\n', 0, 0).trimmed();
}

// The prompt's window once it is shown, within `ms`; "" if it never is.
inline QString keyringPromptWindow(int ms = 30000) {
  QString window;
  waitUntil([&] { return !(window = shownKeyringPrompt()).isEmpty(); }, ms);
  return window;
}

// Waits for the prompt and for it to hold the keyboard, then types
// `password` and Return into it (or, with no password, presses Escape).
// False when no prompt came, or it never got the keyboard.
inline bool answerKeyringPrompt(const QString& password, int ms = 30000) {
  const QString window = keyringPromptWindow(ms);
  if (window.isEmpty()) return false;
  QProcess::execute("xdotool", {"windowfocus", "--sync", window});
  if (!XKeyboard().waitHeldBy(window.toULong())) return false;
  if (password.isEmpty()) return QProcess::execute("xdotool", {"key", "Escape"}) == 0;
  return QProcess::execute("xdotool", {"type", "--delay", "20", password}) == 0 &&
         QProcess::execute("xdotool", {"key", "Return"}) == 0;
}

// Waits for the prompt that creates a keyring, then types `password` into
// both of its fields and Return.
inline bool answerNewKeyringPrompt(const QString& password, int ms = 30000) {
  const QString window = keyringPromptWindow(ms);
  if (window.isEmpty()) return false;
  QProcess::execute("xdotool", {"windowfocus", "--sync", window});
  return QProcess::execute("xdotool", {"type", "--delay", "20", password}) == 0 &&
         QProcess::execute("xdotool", {"key", "Tab"}) == 0 &&
         QProcess::execute("xdotool", {"type", "--delay", "20", password}) == 0 &&
         QProcess::execute("xdotool", {"key", "Return"}) == 0;
}

}  // namespace qm::test
