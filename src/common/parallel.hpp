// Row-block parallelism of the passes over the data: a per-thread setting of how many threads a
// computation may use, and a loop that spreads independent blocks over them. Results never
// depend on the thread count: work is cut into row groups fixed by the row count alone, each
// group is computed whole by one thread, and sums over groups are added in group order.
#pragma once

#include <cstddef>
#include <functional>

#include "common/eigen.hpp"

namespace zelki::parallel {

// The threads of the machine (at least 1).
std::size_t hardware_threads();

// Lets the computations of the current thread use n_threads threads (at least 1) for the
// lifetime of the scope, restoring the previous setting after. Without a scope a thread uses
// one: worker threads never start threads of their own.
class ThreadScope {
 public:
  explicit ThreadScope(std::size_t n_threads);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  std::size_t previous_;
};

// The threads the current thread may use.
std::size_t thread_count();

// A partition of n rows into contiguous groups that depends on n (and a cap) only.
class RowGroups {
 public:
  // Groups of at least kMinRows rows (one group below that), at most max_groups of them.
  explicit RowGroups(Eigen::Index n, Eigen::Index max_groups = kMaxGroups);
  Eigen::Index count() const { return count_; }
  Eigen::Index start(Eigen::Index g) const { return g * n_ / count_; }
  Eigen::Index rows(Eigen::Index g) const { return start(g + 1) - start(g); }

  // Rows below which a pass is not worth a second thread's start-up.
  static constexpr Eigen::Index kMinRows = 16384;
  // Enough groups to balance the load of a few dozen threads.
  static constexpr Eigen::Index kMaxGroups = 64;

 private:
  Eigen::Index n_;
  Eigen::Index count_;
};

// Calls body(g) once for every g in [0, count), spread over thread_count() threads in
// contiguous runs; the calling thread takes the first run, and the others go to worker threads
// kept for the life of the process (a forked child starts its own). While the workers serve
// another thread's pass, the runs are made on the calling thread. Returns when every call is
// done; an exception of a call is rethrown here.
void for_each(Eigen::Index count, const std::function<void(Eigen::Index)>& body);

// for_each over the groups of `groups`, body(start, rows).
void for_each_group(const RowGroups& groups,
                    const std::function<void(Eigen::Index, Eigen::Index)>& body);

// A·B computed by row groups of A on as many threads as allowed. Each row of the product is
// the same whatever the grouping, as in a single product.
Matrix rows_times(const Matrix& a, const Matrix& b);

}  // namespace zelki::parallel
