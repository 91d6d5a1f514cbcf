#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace qm::app {

// One running program per application id in the runtime directory (one
// user's desktop session). The first launch holds a lock file and listens
// on a local socket beside it, both in the runtime directory and named from
// the application id; a later launch finds the lock taken, hands its request
// to the first over the socket and ends. The keyring keeps the program's
// items by application id: a copy with a data directory of its own (another
// HOME) but the same id would read and write the same items as the first,
// so it does not run beside it either; one with an id of its own does. The
// first writes its data directory into the lock file, so that a later
// launch can say whose program it handed over to. The lock is the kernel's
// and goes with the process, however it ends, so a crash leaves nothing that
// blocks the next launch.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // Requests a later launch hands over.
  static constexpr char kReopen[] = "reopen";
  static constexpr char kViewer[] = "viewer";

  // The names for the application id, in `runtimeDirectory`
  // ($XDG_RUNTIME_DIR when empty); the data directory in use
  // ($XDG_DATA_HOME, else ~/.local/share).
  explicit SingleInstance(QString runtimeDirectory = {}, QObject* parent = nullptr);
  // For tests: names from `key` in `runtimeDirectory`, and the data
  // directory given.
  SingleInstance(QString runtimeDirectory, const QString& key, QObject* parent, QString dataDirectory = {});
  ~SingleInstance() override;

  // Takes the lock and listens: true for the first launch. False when another
  // launch holds it (or the lock cannot be taken at all: see error()).
  bool claim();
  // A later launch: hands `request` to the first and waits for its receipt,
  // at most `timeoutMs`. True when the first one took it.
  bool forward(const QByteArray& request, int timeoutMs = 5000);

  QString socketPath() const { return socketPath_; }
  QString error() const { return error_; }
  const QString& dataDirectory() const { return dataDirectory_; }
  // A later launch: the data directory of the program that holds the lock,
  // as it wrote it; empty when it cannot be read (not written yet).
  QString runningDataDirectory() const;

 signals:
  // In the first launch, for each request a later one handed over.
  void requested(const QByteArray& request);

 private:
  void accept();

  QString socketPath_;
  QString lockPath_;
  QString dataDirectory_;
  QString error_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace qm::app
