#pragma once

#include <QFuture>
#include <QPromise>
#include <QString>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace qm {

// Runs operations one at a time, in the order in which they reach it, on a
// thread of its own. Each operation starts when the one before it has
// finished, whether that one succeeded or failed. Callers never wait inside
// run(): they get a QFuture and either chain on it (on the main thread:
// `future.then(this, ...)`) or, from another gate's thread, wait for it.
//
// Rules:
// - An operation must not queue work on its own gate and wait for it (it
//   would wait for itself). An operation of one gate may wait for another
//   gate, as long as the two never wait for each other.
// - There is no time-out: an operation that never finishes holds up every
//   later one.
// - Destroying the gate does not stop queued operations; each keeps what it
//   captured until it has run.
// - A caller that drops its future does not cancel the operation.
class SerialGate {
 public:
  // An operation given up without an outcome (its Completion was dropped).
  struct Abandoned : std::runtime_error {
    Abandoned() : std::runtime_error("operation ended without a result") {}
  };

  // How an asynchronous operation reports its outcome, from any thread, once.
  // Dropping every copy without an outcome fails the operation with Abandoned,
  // so the gate never hangs on a forgotten completion.
  template <class T>
  class Completion;

  // `name` names the thread (at most 15 bytes are shown by the system).
  explicit SerialGate(const QString& name = QStringLiteral("qm.gate"));
  ~SerialGate();
  SerialGate(const SerialGate&) = delete;
  SerialGate& operator=(const SerialGate&) = delete;

  // Runs `op()` on the gate's thread. The future gets its value, or the
  // exception it threw.
  template <class F>
  auto run(F op) -> QFuture<std::invoke_result_t<F>>;

  // Starts `op(completion)` on the gate's thread; the operation counts as
  // running until the completion is resolved or failed, possibly later and on
  // another thread. For operations that wait for timers or other threads
  // without holding a thread. The gate's thread runs no event loop: start
  // timers and Qt objects on a thread that does (post to it).
  template <class T, class F>
  QFuture<T> runAsync(F op);

  // True on this gate's own thread.
  bool isGateThread() const;
  // An operation is queued, or the synchronous part of one is running (an
  // asynchronous operation that waits for its completion does not count).
  // Lets tests wait until the gate has settled.
  bool busy() const;

 private:
  struct Worker;
  struct Latch;
  // `start` runs the operation's synchronous part; `done` opens at its end.
  void enqueue(std::function<void()> start, Latch done);
  std::shared_ptr<Worker> worker_;
};

struct SerialGate::Latch {
  void open();
  void wait();
  bool isOpen() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = makeImpl();
  static std::shared_ptr<Impl> makeImpl();
};

template <class T>
class SerialGate::Completion {
 public:
  template <class... A>
  void resolve(A&&... value) const {
    if (!core_->claim()) return;
    if constexpr (!std::is_void_v<T>) core_->promise.addResult(std::forward<A>(value)...);
    core_->finish();
  }
  void fail(std::exception_ptr error) const {
    if (!core_->claim()) return;
    core_->promise.setException(error);
    core_->finish();
  }
  template <class E>
  void fail(E error) const {
    fail(std::make_exception_ptr(std::move(error)));
  }

 private:
  friend class SerialGate;
  struct Core {
    QPromise<T> promise;
    Latch latch;
    std::atomic<bool> claimed{false};
    bool claim() { return !claimed.exchange(true); }
    void finish() {
      promise.finish();
      latch.open();
    }
    ~Core() {
      if (claim()) {
        promise.setException(std::make_exception_ptr(Abandoned()));
        finish();
      }
    }
  };
  explicit Completion(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

template <class F>
auto SerialGate::run(F op) -> QFuture<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  return runAsync<T>([op = std::move(op)](const Completion<T>& done) mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        op();
        done.resolve();
      } else {
        done.resolve(op());
      }
    } catch (...) {
      done.fail(std::current_exception());
    }
  });
}

template <class T, class F>
QFuture<T> SerialGate::runAsync(F op) {
  using Core = typename Completion<T>::Core;
  auto core = std::make_shared<Core>();
  core->promise.start();
  QFuture<T> future = core->promise.future();
  Latch latch = core->latch;
  // The job holds the only reference to the core until it hands it to the
  // operation; from then on the operation's copies decide when it ends. The
  // operation is kept behind a pointer so that it may be move-only.
  auto fn = std::make_shared<F>(std::move(op));
  enqueue(
      [fn, core = std::move(core)]() mutable {
        {
          Completion<T> done(std::move(core));
          try {
            (*fn)(done);
          } catch (...) {
            done.fail(std::current_exception());
          }
        }
        fn.reset();  // what the operation captured goes now, not with the next job
      },
      latch);
  return future;
}

}  // namespace qm
