#include "host/SerialGate.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

namespace qm {

struct SerialGate::Latch::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

std::shared_ptr<SerialGate::Latch::Impl> SerialGate::Latch::makeImpl() {
  return std::make_shared<Impl>();
}

void SerialGate::Latch::open() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->open = true;
  }
  impl_->cv.notify_all();
}

bool SerialGate::Latch::isOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

void SerialGate::Latch::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->open; });
}

// The queue and its thread. Shared with the thread, so that the thread can
// drain what is queued after the gate itself is gone.
struct SerialGate::Worker {
  struct Job {
    std::function<void()> start;
    Latch done;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool gateGone = false;
  bool runningStart = false;        // an operation's synchronous part runs
  std::optional<Latch> waitingFor;  // the running operation's end, while parked on it
  std::thread::id threadId;

  static void loop(std::shared_ptr<Worker> self) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(self->mutex);
        self->waitingFor.reset();
        self->cv.wait(lock, [&] { return self->gateGone || !self->jobs.empty(); });
        if (self->jobs.empty()) return;  // gate gone and nothing left
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
        self->runningStart = true;
      }
      job.start();
      job.start = nullptr;
      {
        std::lock_guard lock(self->mutex);
        self->runningStart = false;
        self->waitingFor = job.done;
      }
      job.done.wait();
    }
  }
};

SerialGate::SerialGate(const QString& name) : worker_(std::make_shared<Worker>()) {
  std::thread thread(&Worker::loop, worker_);
  pthread_setname_np(thread.native_handle(), name.toUtf8().left(15).constData());
  worker_->threadId = thread.get_id();
  // The thread ends by itself once the gate is gone and its queue is empty;
  // joining here could block the owner (often the main thread) behind
  // operations that wait for that very thread.
  thread.detach();
}

SerialGate::~SerialGate() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->gateGone = true;
  }
  worker_->cv.notify_one();
}

bool SerialGate::isGateThread() const {
  return std::this_thread::get_id() == worker_->threadId;
}

bool SerialGate::busy() const {
  std::lock_guard lock(worker_->mutex);
  if (worker_->runningStart) return true;
  // Queued work counts unless it waits behind an operation that is itself
  // waiting for its completion.
  const bool parked = worker_->waitingFor && !worker_->waitingFor->isOpen();
  return !worker_->jobs.empty() && !parked;
}

void SerialGate::enqueue(std::function<void()> start, Latch done) {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back({std::move(start), std::move(done)});
  }
  worker_->cv.notify_one();
}

}  // namespace qm
