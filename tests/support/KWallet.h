#pragma once

// KDE's wallet daemon, started by the test on its private session bus, where
// it answers as the Secret Service too; its windows on the test's X display
// (under a window manager, as on KDE's desktop), answered the way a person
// would once they hold the keyboard. Its wallets live under the test's own
// XDG_DATA_HOME, its settings under XDG_CONFIG_HOME.

#include "support/Wait.h"
#include "support/XKeyboard.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qm::test {

class KWallet {
 public:
  // The wallet a KDE login opens, and the one KDE's programs use.
  static constexpr char kWallet[] = "kdewallet";

  ~KWallet() { stop(); }

  // Starts the daemon; "" once it answers as the Secret Service, else what
  // went wrong. Nothing may ask for the Secret Service before: the bus would
  // start another program for the name.
  QString start() {
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.setStandardOutputFile(QProcess::nullDevice());
    daemon_.start("kwalletd5", {});
    if (!daemon_.waitForStarted(kWindowMs)) return "kwalletd5 did not start: " + daemon_.errorString();
    if (!waitUntil([] { return registered("org.freedesktop.secrets") && registered("org.kde.kwalletd5"); },
                   kWindowMs))
      return QStringLiteral("kwalletd5 never answered as the Secret Service");
    return {};
  }

  // The session's end: the wallets closed, which writes them out (the daemon
  // keeps a change in memory for a few seconds before it writes it), and the
  // daemon ended; its names are gone on return.
  void stop() {
    if (daemon_.state() == QProcess::NotRunning) return;
    ask("closeAllWallets", {});
    daemon_.terminate();
    if (!daemon_.waitForFinished(kWindowMs)) {
      daemon_.kill();
      daemon_.waitForFinished(kWindowMs);
    }
    waitUntil([] { return !registered("org.freedesktop.secrets") && !registered("org.kde.kwalletd5"); },
              kWindowMs);
  }

  // Opens the wallet as a KDE login does (its PAM module): a salt kept beside
  // the wallet, made once, and the key derived from the password with it,
  // handed to the daemon, which opens the wallet without any window and makes
  // it where there is none yet. "" once it is open, else what went wrong.
  QString openAsLogin(const QString& password) {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/kwalletd";
    QDir().mkpath(dir);
    QFile saltFile(dir + "/" + kWallet + ".salt");
    if (!saltFile.exists()) {
      QByteArray fresh(kSaltSize, '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), int(fresh.size()));
      if (!saltFile.open(QIODevice::WriteOnly) || saltFile.write(fresh) != fresh.size())
        return "could not write " + saltFile.fileName();
      saltFile.close();
    }
    if (!saltFile.open(QIODevice::ReadOnly)) return "could not read " + saltFile.fileName();
    const QByteArray salt = saltFile.readAll();
    const QByteArray pass = password.toUtf8();
    QByteArray hash(kSaltSize, '\0');
    PKCS5_PBKDF2_HMAC(pass.constData(), int(pass.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                      int(salt.size()), 50000, EVP_sha512(), int(hash.size()),
                      reinterpret_cast<unsigned char*>(hash.data()));
    QDBusMessage open = QDBusMessage::createMethodCall("org.kde.kwalletd5", "/modules/kwalletd5",
                                                       "org.kde.KWallet", "pamOpen");
    open << QString::fromLatin1(kWallet) << hash << 0;
    open.setAutoStartService(false);
    // The daemon never answers this call.
    if (!QDBusConnection::sessionBus().send(open)) return QStringLiteral("could not send pamOpen");
    if (!waitUntil([&] { return isOpen(); }, kWindowMs)) return QStringLiteral("the wallet never opened");
    return {};
  }

  // Whether the daemon has the wallet open, whoever opened it.
  bool isOpen() { return ask("isOpen", {QString::fromLatin1(kWallet)}).value(0).toBool(); }
  // The wallets it keeps.
  QStringList wallets() { return ask("wallets", {}).value(0).toStringList(); }
  // The wallet KDE's programs use.
  QString defaultWallet() { return ask("localWallet", {}).value(0).toString(); }

  // Another program opening the wallet through the daemon's own interface:
  // the daemon shows its window for the password unless it is open. Answered
  // (with the wallet's handle, or -1) once the wallet opened or the window
  // was closed.
  QDBusPendingCall openAsAnotherProgram() {
    QDBusMessage open =
        QDBusMessage::createMethodCall("org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet", "open");
    open << QString::fromLatin1(kWallet) << qlonglong(0) << QStringLiteral("org.example.Other");
    open.setAutoStartService(false);
    return QDBusConnection::sessionBus().asyncCall(open, 10 * 60 * 1000);
  }

 private:
  static constexpr int kSaltSize = 56;

  static bool registered(const QString& name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
  }

  QList<QVariant> ask(const char* method, const QList<QVariant>& args) {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet", method);
    call.setArguments(args);
    call.setAutoStartService(false);
    return QDBusConnection::sessionBus().call(call).arguments();
  }

  QProcess daemon_;
};

// The daemon's window if one is shown now (other than `except`), else "".
inline QString shownWalletWindow(const QString& except = {}) {
  QProcess search;
  search.start("xdotool", {"search", "--onlyvisible", "--class", "kwalletd5"});
  search.waitForFinished(5000);
  for (const QString& line : QString::fromLatin1(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
    if (line.trimmed() != except) return line.trimmed();
  return {};
}

// The daemon's window once one is shown (other than `except`), within `ms`.
inline QString walletWindow(int ms = kWindowMs, const QString& except = {}) {
  QString window;
  waitUntil([&] { return !(window = shownWalletWindow(except)).isEmpty(); }, ms);
  return window;
}

// Waits for a window of the daemon, raises it and waits until it holds the
// keyboard, then presses `keys` (xdotool key names) in it; the window, or ""
// when none came or it never got the keyboard.
inline QString pressInWalletWindow(const QStringList& keys, const QString& except = {}) {
  const QString window = walletWindow(kWindowMs, except);
  if (window.isEmpty()) return {};
  QProcess::execute("xdotool", {"windowactivate", "--sync", window});
  if (!XKeyboard().waitHeldBy(window.toULong())) return {};
  for (const QString& key : keys) {
    const bool typed = key.startsWith("type:")
                           ? QProcess::execute("xdotool", {"type", "--delay", "20", key.mid(5)}) == 0
                           : QProcess::execute("xdotool", {"key", key}) == 0;
    if (!typed) return {};
  }
  return window;
}

// The daemon's window that asks for the wallet's password: `password`
// typed and Return, or with no password, Escape (its Cancel).
inline bool answerWalletPassword(const QString& password) {
  return !pressInWalletWindow(password.isEmpty() ? QStringList{"Escape"}
                                                 : QStringList{"type:" + password, "Return"})
              .isEmpty();
}

// The daemon's windows that make a new wallet: the kind of wallet (the
// classic one, a file encrypted with the password: Up from the preselected
// GPG kind, chosen with Space, then Finish), then its password twice.
// Without a password the first window is cancelled (Escape).
inline bool answerNewWallet(const QString& password) {
  if (password.isEmpty()) return !pressInWalletWindow({"Escape"}).isEmpty();
  const QString kind = pressInWalletWindow({"Up", "space", "Return"});
  if (kind.isEmpty()) return false;
  return !pressInWalletWindow({"type:" + password, "Tab", "type:" + password, "Return"}, kind).isEmpty();
}

}  // namespace qm::test
