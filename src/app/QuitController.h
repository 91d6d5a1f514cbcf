#pragma once

#include <QObject>

#include <functional>

namespace qm::app {

// Every way out of the program comes here: Quit in the tray menu and in the
// host menu panel, SIGINT and SIGTERM, the end of the desktop session. The
// first request runs the orderly shutdown (bounded by the shutdown itself)
// and ends the program when it is done; a request while it runs ends the
// program at once. Under a test runner every request ends it at once.
class QuitController : public QObject {
  Q_OBJECT
 public:
  // `shutdown` calls its argument once it is done; `finish` ends the event loop.
  QuitController(std::function<void(std::function<void()> done)> shutdown, std::function<void()> finish,
                 bool immediate, QObject* parent = nullptr);

  void request();

  bool shuttingDown() const { return shuttingDown_; }
  // The program was told to end; later requests do nothing.
  bool finished() const { return finished_; }

 private:
  void finishNow();

  std::function<void(std::function<void()>)> shutdown_;
  std::function<void()> finish_;
  bool immediate_;
  bool shuttingDown_ = false;
  bool finished_ = false;
};

}  // namespace qm::app
