#pragma once

// KDE's wallet daemon, started by the test on its private session bus, where
// it answers as the Secret Service too; its windows on the test's X display
// (under a window manager, as on KDE's desktop), answered the way a person
// would once they hold the keyboard. Its wallets live under the test's own
// XDG_DATA_HOME, its settings under XDG_CONFIG_HOME.

#include "support/Screenshot.h"
#include "support/Wait.h"
#include "support/XKeyboard.h"
#include "support/XPicture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>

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
    PKCS5_PBKDF2_HMAC(pass.constData(), int(pass.size()),
                      reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), 50000,
                      EVP_sha512(), int(hash.size()), reinterpret_cast<unsigned char*>(hash.data()));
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

// A tool's output, or none when it did not end within `ms` (it is then
// stopped): a test never waits on a tool without a limit.
inline std::optional<QString> runTool(const QString& program, const QStringList& args, int ms = kWindowMs) {
  QProcess tool;
  tool.start(program, args);
  if (!tool.waitForFinished(ms)) {
    tool.kill();
    tool.waitForFinished(ms);
    return std::nullopt;
  }
  if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) return std::nullopt;
  return QString::fromUtf8(tool.readAllStandardOutput());
}

// The daemon's windows shown now (mapped on the display), as the X server
// lists them.
inline QStringList shownWalletWindows() {
  const std::optional<QString> listed =
      runTool("xdotool", {"search", "--onlyvisible", "--class", "kwalletd5"});
  QStringList windows;
  for (const QString& line : listed.value_or(QString()).split('\n', Qt::SkipEmptyParts))
    windows << line.trimmed();
  return windows;
}

// A window's title, or "" when it has none (or is gone).
inline QString windowTitle(const QString& window) {
  return runTool("xdotool", {"getwindowname", window}).value_or(QString()).trimmed();
}

// The title of the daemon's dialogs, the wizard for a new wallet and the
// windows that ask for a password alike; a window of the daemon's that is
// no dialog (a tooltip) has another.
constexpr char kDialogTitle[] = "KDE Wallet Service";

// The daemon's window if one is shown now (other than `except`), else "".
inline QString shownWalletWindow(const QString& except = {}) {
  for (const QString& window : shownWalletWindows())
    if (window != except) return window;
  return {};
}

// The daemon's window once one is shown (other than `except`), within `ms`.
inline QString walletWindow(int ms = kWindowMs, const QString& except = {}) {
  QString window;
  waitUntil([&] { return !(window = shownWalletWindow(except)).isEmpty(); }, ms);
  return window;
}

// What the daemon shows and who gets the keys, for a failure's account: its
// windows shown (id as the X server names it, and title), where the
// keyboard is, and a picture of the display saved as `name` under the
// tests' screenshots (its path).
inline QString walletWindowsAccount(const QString& name) {
  QStringList windows;
  for (const QString& window : shownWalletWindows())
    windows << QStringLiteral("0x%1 \"%2\"").arg(window.toULong(), 0, 16).arg(windowTitle(window));
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const QString picture = saveScreenshot(
      pictureOfDisplay(), QStringLiteral("kwallet-%1.%2-%3-%4")
                              .arg(test ? test->test_suite_name() : "", test ? test->name() : "", name,
                                   QString::number(QCoreApplication::applicationPid())));
  return QStringLiteral("the daemon's windows shown: %1; keyboard: %2; picture of the display: %3")
      .arg(windows.isEmpty() ? QStringLiteral("none") : windows.join(QStringLiteral(", ")),
           XKeyboard().describe(), picture.isEmpty() ? QStringLiteral("none taken") : picture);
}

// Answers one of the daemon's dialogs the way a person would: waits for
// one to be shown (other than `except`), raises it and waits until it holds
// the keyboard, then presses `keys` (xdotool key names, or "type:" and a
// text) in it, and waits until it is closed: the daemon closes each of its
// dialogs once answered, so one still shown did not take the keys as meant.
// "" once it closed, else what went wrong, with an account of the windows
// (`step` names the picture). `answered` gets the dialog's window.
inline QString answerWalletDialog(const QString& step, const QStringList& keys, const QString& except = {},
                                  QString* answered = nullptr) {
  const auto failed = [&](const QString& what) { return what + ": " + walletWindowsAccount(step); };
  QString window;
  const auto isDialog = [](const QString& w) { return windowTitle(w) == QLatin1String(kDialogTitle); };
  waitUntil(
      [&] {
        for (const QString& shown : shownWalletWindows())
          if (shown != except && isDialog(shown)) return !(window = shown).isEmpty();
        return false;
      },
      kWindowMs);
  if (window.isEmpty()) return failed(step + ": no dialog of the daemon was shown");
  if (answered) *answered = window;
  runTool("xdotool", {"windowactivate", "--sync", window});
  if (!XKeyboard().waitHeldBy(window.toULong()))
    return failed(
        QStringLiteral("%1: the dialog 0x%2 never held the keyboard").arg(step).arg(window.toULong(), 0, 16));
  // Still the dialog found, not a window that took its place meanwhile.
  if (!isDialog(window))
    return failed(QStringLiteral("%1: the window 0x%2 holding the keyboard is no dialog of the daemon's")
                      .arg(step)
                      .arg(window.toULong(), 0, 16));
  for (const QString& key : keys) {
    const bool typed = key.startsWith("type:")
                           ? runTool("xdotool", {"type", "--delay", "20", key.mid(5)}).has_value()
                           : runTool("xdotool", {"key", key}).has_value();
    if (!typed) return failed(step + ": xdotool could not press the keys");
  }
  if (!waitUntil([&] { return !shownWalletWindows().contains(window); }, kWindowMs))
    return failed(QStringLiteral("%1: the dialog 0x%2 was still shown after the keys")
                      .arg(step)
                      .arg(window.toULong(), 0, 16));
  return {};
}

// The daemon's window that asks for the wallet's password: `password`
// typed and Return, or with no password, Escape (its Cancel). "" once
// answered, else the failure's account (see answerWalletDialog).
inline QString answerWalletPassword(const QString& password) {
  return answerWalletDialog(QStringLiteral("password"), password.isEmpty()
                                                            ? QStringList{"Escape"}
                                                            : QStringList{"type:" + password, "Return"});
}

// The daemon's windows that make a new wallet: the kind of wallet (the
// classic one, a file encrypted with the password: Up from the preselected
// GPG kind, chosen with Space, then Finish), then its password twice.
// Without a password the first window is cancelled (Escape). "" once
// answered, else the failure's account (see answerWalletDialog).
inline QString answerNewWallet(const QString& password) {
  if (password.isEmpty()) return answerWalletDialog(QStringLiteral("new-wallet-cancelled"), {"Escape"});
  QString kind;
  if (QString failure =
          answerWalletDialog(QStringLiteral("new-wallet-kind"), {"Up", "space", "Return"}, {}, &kind);
      !failure.isEmpty())
    return failure;
  return answerWalletDialog(QStringLiteral("new-wallet-password"),
                            {"type:" + password, "Tab", "type:" + password, "Return"}, kind);
}

}  // namespace qm::test
