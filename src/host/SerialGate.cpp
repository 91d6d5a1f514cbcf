#include "host/SerialGate.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace qm {

struct SerialGate::Latch::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

std::shared_ptr<SerialGate::Latch::Impl> SerialGate::Latch::makeImpl() { return std::make_shared<Impl>(); }

void SerialGate::Latch::open() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->open = true;
  }
  impl_->cv.notify_all();
}

void SerialGate::Latch::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->open; });
}

// The queue and its thread. Shared with the thread, so that the thread can
// drain what is queued after the gate itself is gone.
struct SerialGate::Worker {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool gateGone = false;
  std::thread::id threadId;

  static void loop(std::shared_ptr<Worker> self) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(self->mutex);
        self->cv.wait(lock, [&] { return self->gateGone || !self->jobs.empty(); });
        if (self->jobs.empty()) return;  // gate gone and nothing left
        job = std::move(self->jobs.front());
        self->jobs.pop_front();
      }
      job();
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

bool SerialGate::isGateThread() const { return std::this_thread::get_id() == worker_->threadId; }

void SerialGate::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back(std::move(job));
  }
  worker_->cv.notify_one();
}

}  // namespace qm
