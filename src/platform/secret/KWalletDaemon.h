#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace qm {

// KDE's wallet daemon where it is the process that answers as the Secret
// Service: it answers its own interface on the same connection, which tells
// what the Secret Service interface does not. Its wallets are the Secret
// Service's collections, labelled with the wallet's name. Over the bus alone
// (no libsecret object); every call ends with `cancellable`.
class KWalletDaemon {
 public:
  // None when the Secret Service at `name` is another program.
  static std::optional<KWalletDaemon> behind(GDBusConnection* bus, const char* name, GCancellable* cancellable);

  // The collections that the Secret Service calls locked while their wallets
  // are open: it calls a wallet locked until it opened it itself, so one
  // that the login or another program opened reads as locked there. Asked
  // to unlock such a collection, it does so at once, without any window.
  std::vector<QByteArray> openButLocked(GCancellable* cancellable) const;
  // The wallet KDE's programs use: a new one is made under this name.
  QString defaultWallet(GCancellable* cancellable) const;
  // Whether the daemon keeps a wallet of this name, listed by the Secret
  // Service or not (one the login made meanwhile is not, until the daemon
  // starts again).
  bool hasWallet(const QString& wallet, GCancellable* cancellable) const;

 private:
  KWalletDaemon(GDBusConnection* bus, const char* name) : bus_(bus), name_(name) {}

  GDBusConnection* bus_;
  const char* name_;
};

}  // namespace qm
