/*
 * Runs a Qt event loop on one epoll set, which holds the watched sockets and an eventfd for waking
 * the thread. Each processEvents() sends posted events, waits for sockets, a wake-up or the next
 * timer, then activates the ready notifiers and after them the due timers. Handlers may register
 * and unregister freely or run a nested loop, so the code looks its entries up again after a
 * handler has run. A timer stands in timers_, order_ and timersOf_ at once, and the three have to
 * change together.
 */
#include "EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qm {

namespace {

// Events taken from the kernel at one wake-up; more wait for the next.
constexpr int kEventsAtOnce = 256;

// What makes each type of notifier ready, as Qt's own dispatcher has it: a
// hang-up or an error wakes them all, so that the socket reads its end.
constexpr quint32 kWaitedFor[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
constexpr quint32 kReadyOn[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                 EPOLLPRI | EPOLLHUP | EPOLLERR};

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // qFatal() ends the process, so the other methods can count on both descriptors being open.
  if (epoll_ < 0 || wake_ < 0) qFatal("EpollEventDispatcher: no epoll set or eventfd: %s", strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
    qFatal("EpollEventDispatcher: cannot watch its eventfd: %s", strerror(errno));
}

EpollEventDispatcher::~EpollEventDispatcher() {
  ::close(wake_);
  ::close(epoll_);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  interrupted_.store(false);
  emit awake();
  // What is posted from now on wakes the wait below (wakeUp()).
  QCoreApplication::sendPostedEvents();
  // A handler of a posted event may have called interrupt(); going on to the wait would hold up a
  // loop that was told to stop.
  if (interrupted_.load()) return false;

  const bool withSockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
  const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
  int timeout = 0;
  if (flags & QEventLoop::WaitForMoreEvents) {
    // Without WaitForMoreEvents the timeout stays 0 and the wait only looks. With it, -1 waits
    // without limit, since timers that are excluded or absent must not end the wait.
    timeout = withTimers ? waitMs() : -1;
    if (timeout != 0) emit aboutToBlock();
  }
  epoll_event events[kEventsAtOnce];
  int count = 0;
  if (withSockets) {
    count = ::epoll_wait(epoll_, events, kEventsAtOnce, timeout);
  } else {
    // With sockets excluded only the eventfd is polled, so wakeUp() still ends the wait. Ready
    // sockets stay pending in the epoll set and are reported by a later epoll_wait().
    pollfd wake{wake_, POLLIN, 0};
    count = ::poll(&wake, 1, timeout);
    if (count > 0) {
      // Written as epoll would report it, so that the code below serves both kinds of wait.
      events[0].data.fd = wake_;
      events[0].events = EPOLLIN;
    }
  }
  // A signal (EINTR) counts as a wake-up with no events; timers that are due still run.
  if (count < 0) {
    if (errno != EINTR) qErrnoWarning("EpollEventDispatcher: epoll_wait");
    count = 0;
  }
  int handled = 0;
  if (std::any_of(events, events + count, [this](const epoll_event& e) { return e.data.fd == wake_; })) {
    // Reading sets the counter back to zero, so many wakeUp() calls cost one wake-up. Left unread,
    // the eventfd would stay readable and end every later wait at once.
    eventfd_t value = 0;
    (void)::eventfd_read(wake_, &value);
    ++handled;
  }
  handled += activateSockets(events, count);
  if (withTimers) handled += activateTimers();
  return handled > 0;
}

int EpollEventDispatcher::activateSockets(const epoll_event* events, int count) {
  // All first, then each in turn: a handler may close a descriptor and open
  // another under the same number, whose notifiers these events are not for.
  std::vector<QSocketNotifier*> ready;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.fd == wake_) continue;
    const auto socket = sockets_.find(events[i].data.fd);
    if (socket == sockets_.end()) continue;
    for (int type = 0; type < 3; ++type) {
      if (socket->second.notifiers[type] && (events[i].events & kReadyOn[type]))
        ready.push_back(socket->second.notifiers[type]);
    }
  }
  if (ready.empty()) return 0;
  // Lets unregisterSocketNotifier() reach this list while handlers run. A nested loop pushes its
  // own list and pops it before returning, so the last entry is this one again at pop_back().
  activating_.push_back(&ready);
  int activated = 0;
  for (QSocketNotifier*& notifier : ready) {
    if (!notifier) continue;
    // Taken out of the list before the send: the handler may delete the notifier, and nothing here
    // touches it afterwards.
    QSocketNotifier* const now = std::exchange(notifier, nullptr);
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(now, &event);
    ++activated;
  }
  activating_.pop_back();
  return activated;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  const int fd = int(notifier->socket());
  // The notifier's type is the index into the arrays of three: read 0, write 1, exception 2.
  const int type = int(notifier->type());
  Socket& socket = sockets_[fd];
  if (socket.notifiers[type] && socket.notifiers[type] != notifier)
    qWarning("EpollEventDispatcher: a second notifier of one type for socket %d", fd);
  socket.notifiers[type] = notifier;
  watch(fd, socket);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  // Struck out first, before the early return below, so that no list still being worked through
  // keeps a pointer to a notifier about to be deleted.
  for (std::vector<QSocketNotifier*>* ready : activating_)
    std::replace(ready->begin(), ready->end(), notifier, static_cast<QSocketNotifier*>(nullptr));
  const int fd = int(notifier->socket());
  const auto socket = sockets_.find(fd);
  // The slot may hold another notifier registered later for the same descriptor and type; that one
  // stays.
  if (socket == sockets_.end() || socket->second.notifiers[int(notifier->type())] != notifier) return;
  socket->second.notifiers[int(notifier->type())] = nullptr;
  if (std::none_of(std::begin(socket->second.notifiers), std::end(socket->second.notifiers),
                   [](QSocketNotifier* n) { return n != nullptr; })) {
    // Gone from the set, or a hang-up would wake every wait to no one.
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    sockets_.erase(socket);
    return;
  }
  watch(fd, socket->second);
}

void EpollEventDispatcher::watch(int fd, Socket& socket) {
  // Hang-ups and errors are not asked for here, as epoll reports them in any case.
  quint32 events = 0;
  for (int type = 0; type < 3; ++type) {
    if (socket.notifiers[type]) events |= kWaitedFor[type];
  }
  // Saves the system call when the set already waits for just these events.
  if (events == socket.events) return;
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  // Added when new; changed when known, or when the descriptor was closed
  // and its number given to another before its notifiers went.
  const bool known = socket.events != 0;
  if (::epoll_ctl(epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0 &&
      ::epoll_ctl(epoll_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0) {
    qErrnoWarning("EpollEventDispatcher: cannot watch socket %d", fd);
    // socket.events keeps its old value, so a later call with the same notifiers tries again.
    return;
  }
  socket.events = events;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject* object) {
  const auto [timer, added] = timers_.try_emplace(timerId);
  if (!added) {
    qWarning("EpollEventDispatcher: timer %d registered twice", timerId);
    return;
  }
  // From here the timer enters all three containers; drop() is the counterpart that takes it out
  // of them.
  timer->second.object = object;
  timer->second.intervalMs = std::max<qint64>(0, interval);
  timer->second.type = timerType;
  timersOf_.emplace(object, timerId);
  schedule(timerId, timer->second, Clock::now() + std::chrono::milliseconds(timer->second.intervalMs));
}

bool EpollEventDispatcher::unregisterTimer(int timerId) {
  const auto timer = timers_.find(timerId);
  if (timer == timers_.end()) return false;
  drop(timer);
  return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object) {
  const auto [first, last] = timersOf_.equal_range(object);
  if (first == last) return false;
  // The ids are copied first because drop() erases from timersOf_, which would invalidate the
  // iterator of a loop over the range itself.
  std::vector<int> ids;
  for (auto it = first; it != last; ++it) ids.push_back(it->second);
  for (const int id : ids) unregisterTimer(id);
  return true;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> timers;
  const auto [first, last] = timersOf_.equal_range(object);
  for (auto it = first; it != last; ++it) {
    const Timer& timer = timers_.at(it->second);
    timers.append(TimerInfo(it->second, int(timer.intervalMs), timer.type));
  }
  return timers;
}

int EpollEventDispatcher::remainingTime(int timerId) {
  const auto timer = timers_.find(timerId);
  if (timer == timers_.end()) return -1;
  // Rounded up as in waitMs(); an overdue timer gives 0, and -1 is left for an unknown id.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer->second.due - Clock::now());
  return int(std::max<qint64>(0, left.count()));
}

void EpollEventDispatcher::schedule(int id, Timer& timer, Clock::time_point due) {
  // The old due time is part of the key in order_, so the entry must go before timer.due changes.
  // For a new timer there is nothing to erase.
  order_.erase({timer.due, id});
  timer.due = due;
  order_.emplace(due, id);
}

void EpollEventDispatcher::drop(std::unordered_map<int, Timer>::iterator timer) {
  order_.erase({timer->second.due, timer->first});
  const auto [first, last] = timersOf_.equal_range(timer->second.object);
  for (auto it = first; it != last; ++it) {
    if (it->second == timer->first) {
      timersOf_.erase(it);
      break;
    }
  }
  timers_.erase(timer);
}

int EpollEventDispatcher::activateTimers() {
  // Those due now, each once: one that falls due again while the others
  // run waits for the next wake-up.
  const Clock::time_point now = Clock::now();
  // Collected before any handler runs, since handlers and schedule() change order_.
  std::vector<int> due;
  for (auto it = order_.begin(); it != order_.end() && it->first <= now; ++it) due.push_back(it->second);
  int activated = 0;
  for (const int id : due) {
    auto timer = timers_.find(id);
    // An earlier handler may have stopped this timer, or a nested loop may have run it already and
    // moved it past now. One that is running is not entered again from a nested loop in its own
    // handler.
    if (timer == timers_.end() || timer->second.running || timer->second.due > now) continue;
    const auto interval = std::chrono::milliseconds(timer->second.intervalMs);
    // Counted from the due time, not from now, so that small delays do not add up. With an
    // interval of 100, due at 1000 and run at 1030, the next is 1100; run at 1250, 1100 has passed
    // and the next is 1350.
    Clock::time_point next = timer->second.due + interval;
    if (next <= now) next = now + interval;  // those missed are not made up for
    // Moved on before the event is sent, so that the handler sees the new remaining time and can
    // stop the timer.
    schedule(id, timer->second, next);
    timer->second.running = true;
    QTimerEvent event(id);
    QCoreApplication::sendEvent(timer->second.object, &event);
    ++activated;
    // The handler may have stopped it, and others with it.
    timer = timers_.find(id);
    if (timer != timers_.end()) timer->second.running = false;
  }
  return activated;
}

int EpollEventDispatcher::waitMs() const {
  if (order_.empty()) return -1;
  // Rounded up, because 0.4 ms rounded down would give a timeout of 0 and the loop would spin
  // until the timer is due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(order_.begin()->first - Clock::now());
  return int(std::clamp<qint64>(left.count(), 0, std::numeric_limits<int>::max()));
}

void EpollEventDispatcher::wakeUp() {
  (void)::eventfd_write(wake_, 1);
}

void EpollEventDispatcher::interrupt() {
  // The flag stops a processEvents() that has yet to check it; the wake-up ends one already past
  // that check and waiting.
  interrupted_.store(true);
  wakeUp();
}

}  // namespace qm
