// Cyclic cubic regression spline basis: validation, partition of unity, the join at the ends of
// the cycle and the penalty as the integrated squared second derivative.
#include "basis/cyclic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace zelki::basis {
namespace {

struct CyclicCase {
  const char* name;
  Vector knots;
};

Vector vec(std::initializer_list<double> values) {
  Vector v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

class CyclicKnotsTest : public ::testing::TestWithParam<CyclicCase> {
 protected:
  CyclicBasis basis_ = *CyclicBasis::from_knots(GetParam().knots);
  const Vector& knots() const { return GetParam().knots; }
  Vector random_beta(unsigned seed) const {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Vector beta(knots().size() - 1);
    for (double& b : beta) b = uniform(gen);
    return beta;
  }
  double f(const Vector& beta, double t) const {
    return (basis_.evaluate_values(Vector::Constant(1, t)) * beta)(0);
  }
};

TEST_P(CyclicKnotsTest, RowsSumToOneAndInterpolateAtKnots) {
  const Vector t = Vector::LinSpaced(101, knots()[0], knots()[knots().size() - 1]);
  const Matrix b = basis_.evaluate_values(t);
  // The constant is a periodic spline: the basis is a partition of unity (to rounding).
  EXPECT_LT((b.rowwise().sum().array() - 1.0).abs().maxCoeff(), 1e-13);
  // Cardinal functions: 1 at their own knot, 0 at the others.
  const Matrix at_knots = basis_.evaluate_values(knots().head(knots().size() - 1));
  EXPECT_LT((at_knots - Matrix::Identity(at_knots.rows(), at_knots.cols())).cwiseAbs().maxCoeff(),
            1e-13);
}

TEST_P(CyclicKnotsTest, ValueSlopeAndCurvatureMatchAcrossTheJoin) {
  const double lo = knots()[0];
  const double hi = knots()[knots().size() - 1];
  const double h = 1e-3 * (hi - lo);
  const Vector beta = random_beta(3);
  // Four-point one-sided differences from inside the range at each end: exact for the cubic
  // piece they stay in, so only rounding (~10·eps·|f|/h², far below the bounds) remains.
  const auto slope = [&](double t, double step) {
    return (-11 * f(beta, t) + 18 * f(beta, t + step) - 9 * f(beta, t + 2 * step) +
            2 * f(beta, t + 3 * step)) /
           (6 * step);
  };
  const auto curvature = [&](double t, double step) {
    return (2 * f(beta, t) - 5 * f(beta, t + step) + 4 * f(beta, t + 2 * step) -
            f(beta, t + 3 * step)) /
           (step * step);
  };
  const double scale = 1.0 / ((hi - lo) / static_cast<double>(knots().size()));
  // The end of the range is the start of the next period: evaluate just below it.
  const double end = hi - 1e-12 * (hi - lo);
  EXPECT_NEAR(f(beta, lo), f(beta, end), 1e-9);
  EXPECT_NEAR(slope(lo, h), slope(end, -h), 1e-6 * scale);
  EXPECT_NEAR(curvature(lo, h), curvature(end, -h), 1e-4 * scale * scale);
  // Whole periods are removed before evaluation.
  EXPECT_NEAR(f(beta, lo + 0.3 * (hi - lo) + 2 * (hi - lo)), f(beta, lo + 0.3 * (hi - lo)), 1e-12);
}

// βᵀSβ = ∫ f''² over one period, f'' from central second differences of evaluate(), integrated
// by two-point Gauss rules inside each knot interval (exact for the linear f'' of each piece).
TEST_P(CyclicKnotsTest, PenaltyIsIntegratedSquaredSecondDerivative) {
  const Matrix s = basis_.penalty();
  const double gauss_offset = 0.5 / std::sqrt(3.0);
  constexpr int kCells = 8;
  for (unsigned trial = 0; trial < 3; ++trial) {
    const Vector beta = random_beta(trial + 10);
    double integral = 0.0;
    for (Eigen::Index i = 0; i + 1 < knots().size(); ++i) {
      const double width = (knots()[i + 1] - knots()[i]) / kCells;
      const double step = width / 20.0;
      for (int cell = 0; cell < kCells; ++cell) {
        const double mid = knots()[i] + (cell + 0.5) * width;
        for (double g : {mid - gauss_offset * width, mid + gauss_offset * width}) {
          const double second =
              (f(beta, g + step) - 2.0 * f(beta, g) + f(beta, g - step)) / (step * step);
          integral += 0.5 * width * second * second;
        }
      }
    }
    EXPECT_NEAR(beta.dot(s * beta), integral, 1e-7 * integral) << "trial " << trial;
  }
  // Its null space is the constant alone.
  const Vector ones = Vector::Ones(s.rows());
  EXPECT_LT((s * ones).norm(), 1e-10 * s.norm());
}

INSTANTIATE_TEST_SUITE_P(KnotVectors, CyclicKnotsTest,
                         ::testing::Values(CyclicCase{"FourKnots", vec({0, 1, 2, 3})},
                                           CyclicCase{"Uneven", vec({-1, 0.3, 0.5, 2, 3.7, 6})},
                                           CyclicCase{"Hours", Vector::LinSpaced(9, 0, 24)}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(CyclicBasisTest, RejectsTooFewOrUnorderedKnots) {
  EXPECT_EQ(display(CyclicBasis::from_knots(vec({0, 1, 2})).error()),
            "invalid parameter: Cyclic spline needs k ≥ 4 (got 3)");
  EXPECT_EQ(display(CyclicBasis::from_knots(vec({0, 1, 1, 2})).error()),
            "invalid parameter: Cyclic spline knots must be strictly increasing");
}

}  // namespace
}  // namespace zelki::basis
