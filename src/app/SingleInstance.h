#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace qm::app {

// One running program per user data directory. The first launch holds a lock
// file and listens on a local socket beside it, both in the runtime directory
// and named from the data directory and the application id; a later launch
// finds the lock taken, hands its request to the first over the socket and
// ends. A program with other data directories (its own HOME, say) has other
// names and runs beside it. The lock is the kernel's and goes with the
// process, however it ends, so a crash leaves nothing that blocks the next
// launch.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // Requests a later launch hands over.
  static constexpr char kReopen[] = "reopen";
  static constexpr char kViewer[] = "viewer";

  // The names for the data directory in use ($XDG_DATA_HOME, else
  // ~/.local/share) and the application id, in `runtimeDirectory`
  // ($XDG_RUNTIME_DIR when empty).
  explicit SingleInstance(QString runtimeDirectory = {}, QObject* parent = nullptr);
  // For tests: names from `key` in `runtimeDirectory`.
  SingleInstance(QString runtimeDirectory, const QString& key, QObject* parent);
  ~SingleInstance() override;

  // Takes the lock and listens: true for the first launch. False when another
  // launch holds it (or the lock cannot be taken at all: see error()).
  bool claim();
  // A later launch: hands `request` to the first and waits for its receipt,
  // at most `timeoutMs`. True when the first one took it.
  bool forward(const QByteArray& request, int timeoutMs = 5000);

  QString socketPath() const { return socketPath_; }
  QString error() const { return error_; }

 signals:
  // In the first launch, for each request a later one handed over.
  void requested(const QByteArray& request);

 private:
  void accept();

  QString socketPath_;
  QString lockPath_;
  QString error_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace qm::app
