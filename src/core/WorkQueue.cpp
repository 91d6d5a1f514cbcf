#include "core/WorkQueue.h"

#include <QObject>
#include <QThread>

namespace qm {
namespace {

class ThreadWorkQueue final : public WorkQueue {
 public:
  explicit ThreadWorkQueue(const QString& label) : thread_(new QThread), receiver_(new QObject) {
    thread_->setObjectName(label);  // becomes the system's thread name
    receiver_->moveToThread(thread_);
    thread_->start();
  }

  ~ThreadWorkQueue() override {
    // The receiver belongs to the queue's thread, which deletes it at the
    // latest when it ends.
    receiver_->deleteLater();
    thread_->quit();
    if (isCurrent()) {
      // Cannot wait for ourselves: the thread object goes once the thread has
      // ended, on the thread the object belongs to.
      QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
      return;
    }
    thread_->wait();
    delete thread_;
  }

  void post(std::function<void()> fn) override {
    QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
  }

  void sync(std::function<void()> fn) override {
    if (isCurrent())
      fn();
    else
      QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::BlockingQueuedConnection);
  }

  bool isCurrent() const override { return QThread::currentThread() == thread_; }
  Clock& clock() override { return Clock::system(); }
  Scheduler& scheduler() override { return Scheduler::system(); }

 private:
  QThread* thread_;
  QObject* receiver_;
};

}  // namespace

std::shared_ptr<WorkQueue> WorkQueue::create(const QString& label) {
  return std::make_shared<ThreadWorkQueue>(label);
}

}  // namespace qm
