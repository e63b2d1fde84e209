// The row reductions against their dense one-line forms, over enough rows for many row groups,
// on one thread and on two: the same values either way, and a non-finite entry found in any group.
#include "common/row_sums.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/parallel.hpp"

namespace zelki::parallel {
namespace {

TEST(RowSums, MatchDenseFormsOnAnyThreadCount) {
  const Eigen::Index n = 200003;  // many row groups and a ragged last one
  const Vector a = Vector::Random(n);
  const Vector b = Vector::Random(n);
  const Matrix c = Matrix::Random(n, 3);
  const Vector want_sums = c.transpose() * a.cwiseProduct(b);
  const Matrix want_cross = c.transpose() * a.asDiagonal() * c;
  Vector sums[2];
  Matrix cross[2];
  for (const std::size_t threads : {1u, 2u}) {
    const ThreadScope scope(threads);
    Vector& s = sums[threads - 1];
    s = weighted_column_sums(a, b, c);
    cross[threads - 1] = weighted_cross_of_columns(c, a);
    EXPECT_LT((s - want_sums).cwiseAbs().maxCoeff(), 1e-10 * want_sums.cwiseAbs().maxCoeff());
    EXPECT_LT((cross[threads - 1] - want_cross).cwiseAbs().maxCoeff(),
              1e-10 * want_cross.cwiseAbs().maxCoeff());
    EXPECT_EQ(product(a, c.col(1)), a.cwiseProduct(c.col(1)));
    const Range r = range(a);
    EXPECT_EQ(r.min, a.minCoeff());
    EXPECT_EQ(r.max, a.maxCoeff());
    EXPECT_EQ(copy(a), a);
    EXPECT_EQ(ones(n), Vector::Ones(n));
    // Weights given as a product: the sums of the product stored whole.
    const Matrix want_product = c.transpose() * a.cwiseProduct(b).asDiagonal() * c;
    EXPECT_LT((weighted_cross_of_columns(c, a, b) - want_product).cwiseAbs().maxCoeff(),
              1e-10 * want_product.cwiseAbs().maxCoeff());
  }
  // Summed by the same groups in the same order whatever the threads.
  EXPECT_EQ(sums[0], sums[1]);
  EXPECT_EQ(cross[0], cross[1]);
}

TEST(RowSums, AllFiniteFindsABadEntryInAnyGroup) {
  const ThreadScope scope(2);
  Vector v = Vector::Ones(100000);
  EXPECT_TRUE(all_finite(v));
  EXPECT_TRUE(all_finite(Vector()));
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    for (const Eigen::Index at : {Eigen::Index{0}, Eigen::Index{51234}, Eigen::Index{99999}}) {
      Vector w = v;
      w[at] = bad;
      EXPECT_FALSE(all_finite(w)) << at;
    }
  }
}

}  // namespace
}  // namespace zelki::parallel
