#include "common/parallel.hpp"

#include <algorithm>
#include <exception>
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

void for_each(Eigen::Index count, const std::function<void(Eigen::Index)>& body) {
  const auto threads = static_cast<Eigen::Index>(std::min<std::size_t>(
      thread_count(), static_cast<std::size_t>(std::max<Eigen::Index>(count, 0))));
  if (threads <= 1) {
    for (Eigen::Index g = 0; g < count; ++g) body(g);
    return;
  }
  // Thread t runs the calls [t·count/threads, (t+1)·count/threads).
  const auto run = [&](Eigen::Index t) {
    for (Eigen::Index g = t * count / threads; g < (t + 1) * count / threads; ++g) body(g);
  };
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads - 1));
  for (Eigen::Index t = 1; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        run(t);
      } catch (...) {
        errors[static_cast<std::size_t>(t)] = std::current_exception();
      }
    });
  }
  try {
    // The calling thread's share runs single-threaded too: a pass nested in a parallel one
    // (a basis evaluated inside a row group) starts no threads of its own.
    const ThreadScope nested(1);
    run(0);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (std::thread& worker : workers) worker.join();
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
