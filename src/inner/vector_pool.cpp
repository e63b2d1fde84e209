/*
 * Keeps a bounded, mutex-guarded store of released vectors and matrices, and hands one back when a
 * later request matches its exact shape. Otherwise it allocates fresh storage. take and
 * take_matrix scan their lists under the lock, and give keeps at most capacity_ of each kind.
 */
#include "inner/vector_pool.hpp"

#include <utility>

namespace zelki::inner {

Vector VectorPool::take(Eigen::Index n) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // Only an exact length matches; a longer buffer is never shrunk to fit.
      if (it->size() == n) {
        Vector v = std::move(*it);
        free_.erase(it);
        return v;
      }
    }
  }
  // The lock is released before allocating, so a miss does not block other threads.
  return Vector(n);
}

void VectorPool::give(Vector&& v) {
  if (v.size() == 0) return;
  // Moving out first leaves v empty either way; when the pool is full, kept is freed after the
  // lock is released.
  Vector kept = std::move(v);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (free_.size() < capacity_) free_.push_back(std::move(kept));
}

Matrix VectorPool::take_matrix(Eigen::Index rows, Eigen::Index cols) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = free_matrices_.begin(); it != free_matrices_.end(); ++it) {
      if (it->rows() == rows && it->cols() == cols) {
        Matrix m = std::move(*it);
        free_matrices_.erase(it);
        return m;
      }
    }
  }
  return Matrix(rows, cols);
}

void VectorPool::give(Matrix&& m) {
  if (m.size() == 0) return;
  Matrix kept = std::move(m);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (free_matrices_.size() < capacity_) free_matrices_.push_back(std::move(kept));
}

void VectorPool::recycle(InnerFit&& fit) {
  give(std::move(fit.eta));
  give(std::move(fit.mu));
  give(std::move(fit.working_weights));
  give(std::move(fit.working_response));
  if (fit.correction) {
    give(std::move(fit.correction->a));
    give(std::move(fit.correction->b));
    give(std::move(fit.correction->b2));
    give(std::move(fit.correction->c));
  }
  // Clears the optional so the fit keeps no moved-from correction.
  fit.correction.reset();
}

}  // namespace zelki::inner
