// Buffers of n doubles handed from one inner fit to the next within an outer fit. An n-vector
// freshly allocated is memory the kernel must fault in page by page when it is first written;
// at 10⁶ rows that cost about a tenth of a non-Gaussian fit, whose inner fits each take and drop
// a dozen such vectors. A buffer given back is taken again without faults.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "common/eigen.hpp"
#include "inner/inner_fit.hpp"

namespace zelki::inner {

class VectorPool {
 public:
  // At most `capacity` buffers are kept; more given back are freed.
  explicit VectorPool(std::size_t capacity = 16) : capacity_(capacity) {}

  // A vector of length n whose values are unspecified.
  Vector take(Eigen::Index n);
  // Keeps v's buffer for a later take of the same length (v is left empty).
  void give(Vector&& v);
  // The same for the n×K matrices of a fit (its dη̂/dρ).
  Matrix take_matrix(Eigen::Index rows, Eigen::Index cols);
  void give(Matrix&& m);
  // Gives back the n-vectors of a fit that is no longer needed.
  void recycle(InnerFit&& fit);

 private:
  std::mutex mutex_;
  std::vector<Vector> free_;
  std::vector<Matrix> free_matrices_;
  std::size_t capacity_;
};

// take() from the pool when there is one, a new vector otherwise.
inline Vector take_vector(VectorPool* pool, Eigen::Index n) {
  return pool == nullptr ? Vector(n) : pool->take(n);
}
inline Matrix take_matrix(VectorPool* pool, Eigen::Index rows, Eigen::Index cols) {
  return pool == nullptr ? Matrix(rows, cols) : pool->take_matrix(rows, cols);
}

}  // namespace zelki::inner
