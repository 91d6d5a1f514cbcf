#pragma once

#include <QObject>

class QSocketNotifier;

namespace qm::app {

// SIGINT and SIGTERM (and SIGHUP, a closed terminal) as a Qt signal on the
// main thread. A signal handler may do almost nothing; this one writes the
// signal's number into a pipe whose other end the event loop watches. One
// instance per process.
class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  // False when the pipe or a handler could not be set up.
  bool installed() const { return installed_; }

 signals:
  void received(int signal);

 private:
  void drain();

  QSocketNotifier* notifier_ = nullptr;
  bool installed_ = false;
};

}  // namespace qm::app
