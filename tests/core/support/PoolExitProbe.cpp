// qm_pool_exit_probe: derives a pairing key off the main thread, as pairing
// does, and then asks the pool thread that did it how much OpenSSL still
// keeps for that thread: it stops OpenSSL on the thread itself and counts the
// blocks that frees. Prints "left N"; ends with 1 when N is not 0.
//
// Whatever is left there goes only when the thread ends, and a pool thread
// may still be ending when the program exits, at the same moment as OpenSSL
// frees everything at exit: blocks freed twice, or lost. Counted through
// OpenSSL's allocation hooks, which only a process of its own can set.
#include "core/PairingCode.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace {

std::atomic<long> g_frees{0};

void* hookedMalloc(size_t n, const char*, int) {
  return std::malloc(n);
}

void* hookedRealloc(void* p, size_t n, const char*, int) {
  if (p && n == 0) ++g_frees;
  return std::realloc(p, n);
}

void hookedFree(void* p, const char*, int) {
  if (p) ++g_frees;
  std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (!CRYPTO_set_mem_functions(hookedMalloc, hookedRealloc, hookedFree)) return 2;
  QCoreApplication app(argc, argv);
  // One pool thread that stays: the question goes to the thread that did the work.
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setMaxThreadCount(1);
  pool->setExpiryTimeout(-1);
  // Waited for through the event loop: waiting on the future itself could
  // run the work on this thread instead.
  QFutureWatcher<QByteArray> watcher;
  QEventLoop loop;
  QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
  watcher.setFuture(qm::PairingCode::fromTyped(u"ABCD-EFGH-JKMN")->keyAsync(1000));
  if (!watcher.isFinished()) loop.exec();
  if (watcher.result().isEmpty()) return 2;
  std::promise<long> freed;
  pool->start([&freed] {
    const long before = g_frees.load();
    OPENSSL_thread_stop();
    freed.set_value(g_frees.load() - before);
  });
  const long left = freed.get_future().get();
  std::printf("left %ld\n", left);
  return left == 0 ? 0 : 1;
}
