#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

struct epoll_event;

namespace qm {

// An event dispatcher that waits on its thread's sockets through one epoll
// set, for the relay's thousands of connections: a socket is registered
// once, as its notifiers are enabled, and a wake-up costs what is ready. Qt's
// own dispatchers hand every socket to poll() at each wake-up, so that each
// message cost the relay the poll of every idle connection it held. Timers
// are kept in order of their time; every timer is taken as precise. Install
// it before the thread's event loop starts (for the main thread, before the
// application object is made).
class EpollEventDispatcher final : public QAbstractEventDispatcher {
 public:
  explicit EpollEventDispatcher(QObject* parent = nullptr);
  ~EpollEventDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;
  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;
  // Any thread.
  void wakeUp() override;
  void interrupt() override;

 private:
  using Clock = std::chrono::steady_clock;
  // The notifiers of one descriptor, by type (read, write, exception), and
  // the events the epoll set waits for on it.
  struct Socket {
    QSocketNotifier* notifiers[3] = {};
    quint32 events = 0;
  };
  struct Timer {
    QObject* object = nullptr;
    qint64 intervalMs = 0;
    Qt::TimerType type = Qt::CoarseTimer;
    Clock::time_point due;
    bool running = false;  // its event is being sent
  };

  void watch(int fd, Socket& socket);
  // The notifiers that `events` make ready, each activated in turn.
  int activateSockets(const ::epoll_event* events, int count);
  int activateTimers();
  // Until the next timer is due, rounded up; -1 for none.
  int waitMs() const;
  void schedule(int id, Timer& timer, Clock::time_point due);
  void drop(std::unordered_map<int, Timer>::iterator timer);

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd
  std::atomic<bool> interrupted_{false};
  std::unordered_map<int, Socket> sockets_;
  // Notifiers being activated, each list of one wake-up (a handler may run
  // an event loop of its own): one unregistered meanwhile is struck out.
  std::vector<std::vector<QSocketNotifier*>*> activating_;
  std::unordered_map<int, Timer> timers_;
  std::set<std::pair<Clock::time_point, int>> order_;  // when each timer is due
  std::unordered_multimap<QObject*, int> timersOf_;
};

}  // namespace qm
