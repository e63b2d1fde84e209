#include "common/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace zelki::parallel {

namespace {
thread_local std::size_t allowed = 1;
}  // namespace

std::size_t hardware_threads() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

ThreadScope::ThreadScope(std::size_t n_threads) : previous_(allowed) {
  allowed = std::max<std::size_t>(1, n_threads);
}

ThreadScope::~ThreadScope() { allowed = previous_; }

std::size_t thread_count() { return allowed; }

RowGroups::RowGroups(Eigen::Index n, Eigen::Index max_groups) : n_(n) {
  count_ = std::clamp<Eigen::Index>(n / kMinRows, 1, std::max<Eigen::Index>(max_groups, 1));
}

namespace {

// Worker threads kept for the passes of every fit: starting a thread costs tens of
// microseconds, and a fit makes hundreds of passes. One caller at a time hands the pool its
// runs; a pass that finds it busy (another Python thread's fit) runs on its own thread, which
// changes nothing in its result.
class WorkerPool {
 public:
  // Runs task(t) for t = 1 … extra on workers while the caller runs what it likes, then
  // waits for them. False, running nothing, when the pool serves another caller.
  template <class Own>
  bool run(Eigen::Index extra, const std::function<void(Eigen::Index)>& task, Own&& own) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<Eigen::Index>(workers_.size()) < extra) {
        const Eigen::Index index = static_cast<Eigen::Index>(workers_.size()) + 1;
        workers_.emplace_back([this, index] { work(index); });
      }
      task_ = &task;
      active_ = extra;
      remaining_ = extra;
      ++round_;
    }
    wake_.notify_all();
    own();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    task_ = nullptr;
    return true;
  }

 private:
  void work(Eigen::Index index) {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(Eigen::Index)>* task = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        if (index > active_) continue;
        task = task_;
      }
      (*task)(index);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const std::function<void(Eigen::Index)>* task_ = nullptr;
  Eigen::Index active_ = 0;
  Eigen::Index remaining_ = 0;
  std::uint64_t round_ = 0;
};

std::mutex pool_mutex;
WorkerPool* pool = nullptr;

// A forked child has none of the parent's workers: it starts a pool of its own. The parent's
// object is left behind, as its mutexes may be held by threads that no longer exist.
void forget_pool_in_child() {
  new (&pool_mutex) std::mutex();
  pool = nullptr;
}

WorkerPool& shared_pool() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  if (pool == nullptr) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, forget_pool_in_child);
      return true;
    }();
    (void)registered;
    pool = new WorkerPool();  // kept for the life of the process
  }
  return *pool;
}

}  // namespace

void for_each(Eigen::Index count, const std::function<void(Eigen::Index)>& body) {
  const auto threads = static_cast<Eigen::Index>(std::min<std::size_t>(
      thread_count(), static_cast<std::size_t>(std::max<Eigen::Index>(count, 0))));
  if (threads <= 1) {
    for (Eigen::Index g = 0; g < count; ++g) body(g);
    return;
  }
  // Thread t runs the calls [t·count/threads, (t+1)·count/threads).
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
  const std::function<void(Eigen::Index)> run = [&](Eigen::Index t) {
    try {
      for (Eigen::Index g = t * count / threads; g < (t + 1) * count / threads; ++g) body(g);
    } catch (...) {
      errors[static_cast<std::size_t>(t)] = std::current_exception();
    }
  };
  // The calling thread's share runs single-threaded too: a pass nested in a parallel one
  // (a basis evaluated inside a row group) starts no threads of its own.
  const auto own = [&] {
    const ThreadScope nested(1);
    run(0);
  };
  if (!shared_pool().run(threads - 1, run, own)) {
    const ThreadScope nested(1);
    for (Eigen::Index t = 0; t < threads; ++t) run(t);
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

void for_each_group(const RowGroups& groups,
                    const std::function<void(Eigen::Index, Eigen::Index)>& body) {
  for_each(groups.count(), [&](Eigen::Index g) { body(groups.start(g), groups.rows(g)); });
}

Matrix rows_times(const Matrix& a, const Matrix& b) {
  ZELKI_ASSERT(a.cols() == b.rows(), "rows_times: inner size mismatch");
  Matrix out(a.rows(), b.cols());
  for_each_group(RowGroups(a.rows()), [&](Eigen::Index first, Eigen::Index rows) {
    out.middleRows(first, rows).noalias() = a.middleRows(first, rows) * b;
  });
  return out;
}

}  // namespace zelki::parallel
