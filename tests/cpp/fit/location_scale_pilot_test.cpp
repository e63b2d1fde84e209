// The location-scale pilot of the quantile fit: the weighted order statistic it standardises
// with, its curve against the true quantile of location-scale data, and prior weights that
// count as repeated rows.
#include "fit/location_scale_pilot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "fit/design_choice.hpp"
#include "fit/quantile.hpp"

namespace zelki::fit {
namespace {

TEST(WeightedOrderStatistic, IsTheOrderStatisticOfTheRepeatedRows) {
  const Vector values{{3.0, -1.0, 2.0, 7.0, 0.5}};
  // Unit weights: element round((n − 1)τ) of the sorted values −1, 0.5, 2, 3, 7.
  const Vector ones = Vector::Ones(5);
  EXPECT_EQ(weighted_order_statistic(values, ones, 0.0), -1.0);
  EXPECT_EQ(weighted_order_statistic(values, ones, 0.5), 2.0);
  EXPECT_EQ(weighted_order_statistic(values, ones, 0.8), 3.0);  // round(3.2) = 3
  // Weights 2, 0, 1, 1, 3 are the rows 3, 3, 2, 7, 0.5, 0.5, 0.5 (−1 dropped).
  const Vector weights{{2.0, 0.0, 1.0, 1.0, 3.0}};
  const std::vector<double> repeated{0.5, 0.5, 0.5, 2.0, 3.0, 3.0, 7.0};
  for (const double tau : {0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 1.0}) {
    const auto m = static_cast<std::size_t>(std::round(6.0 * tau));
    EXPECT_EQ(weighted_order_statistic(values, weights, tau), repeated[m]) << "tau " << tau;
  }
  EXPECT_EQ(weighted_order_statistic(values, Vector::Zero(5), 0.5), 0.0);
}

struct Draw {
  Matrix x;
  Vector y;
  Vector spread;
  Vector location;
};

// y = sin 2πx + (0.2 + 0.8x)·N(0, 1) at n uniform x.
Draw location_scale_draw(Eigen::Index n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  Draw d{Matrix(n, 1), Vector(n), Vector(n), Vector(n)};
  for (Eigen::Index i = 0; i < n; ++i) {
    const double x = unif(gen);
    d.x(i, 0) = x;
    d.location[i] = std::sin(2.0 * M_PI * x);
    d.spread[i] = 0.2 + 0.8 * x;
    d.y[i] = d.location[i] + d.spread[i] * z(gen);
  }
  return d;
}

TEST(LocationScalePilot, FollowsTheTrueQuantileOfLocationScaleData) {
  const Draw d = location_scale_draw(2000, 5);
  const design::Design design = build_single_smooth_design(DesignKind::kCr, d.x, 10).value();
  // Φ⁻¹(0.1) and Φ⁻¹(0.9).
  for (const auto& [tau, z] : {std::pair{0.1, -1.2815515655446004}, {0.9, 1.2815515655446004}}) {
    const auto pilot =
        location_scale_pilot(design, d.y, Vector::Ones(d.y.size()), tau, quantile_fit_options());
    ASSERT_TRUE(pilot.has_value());
    ASSERT_TRUE(pilot->has_value());
    const Vector curve = design.x * (*pilot)->beta;
    const Vector truth = d.location + z * d.spread;
    // A least-squares curve with about 9 edf from 2000 rows whose noise sd averages 0.6: its
    // error is a few hundredths, a tenth of the noise.
    EXPECT_LT(std::sqrt((curve - truth).squaredNorm() / 2000.0), 0.06) << "tau " << tau;
    // About τ of the responses lie below it.
    double below = 0.0;
    for (Eigen::Index i = 0; i < curve.size(); ++i) below += d.y[i] < curve[i] ? 1.0 : 0.0;
    EXPECT_NEAR(below / 2000.0, tau, 0.015);
    // Its covariance is a covariance; the location smooth's shrinkage P_μS_μ has trace p − edf_μ.
    const Eigen::SelfAdjointEigenSolver<Matrix> eig((*pilot)->covariance);
    EXPECT_GT(eig.eigenvalues().minCoeff(), -1e-12 * eig.eigenvalues().maxCoeff());
    const double shrinkage = (*pilot)->location_shrinkage.trace();
    EXPECT_GT(shrinkage, 0.0);
    EXPECT_LT(shrinkage, 8.0);  // 10 coefficients, of which the null space keeps 2
  }
}

TEST(LocationScalePilot, IntegerWeightsAreRepeatedRows) {
  const Draw d = location_scale_draw(300, 7);
  std::mt19937 gen(8);
  std::uniform_int_distribution<int> count(0, 3);
  Vector w(d.y.size());
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < w.size(); ++i) {
    w[i] = count(gen);
    for (int c = 0; c < w[i]; ++c) rows.push_back(i);
  }
  // One basis for both: the knots placed from the repeated rows, so that the rows of weight 0
  // do not move them.
  Matrix x_rep(static_cast<Eigen::Index>(rows.size()), 1);
  Vector y_rep(x_rep.rows());
  for (Eigen::Index r = 0; r < x_rep.rows(); ++r) {
    x_rep(r, 0) = d.x(rows[static_cast<std::size_t>(r)], 0);
    y_rep[r] = d.y[rows[static_cast<std::size_t>(r)]];
  }
  const design::Design repeated_design =
      build_single_smooth_design(DesignKind::kCr, x_rep, 8).value();
  // The weighted design: the repeated design's knots, evaluated at every row.
  design::Design weighted_design = repeated_design;
  weighted_design.x = Matrix(d.x.rows(), repeated_design.x.cols());
  for (Eigen::Index i = 0; i < d.x.rows(); ++i) {
    const Eigen::Index first = std::find(rows.begin(), rows.end(), i) - rows.begin();
    if (first < static_cast<Eigen::Index>(rows.size())) {
      weighted_design.x.row(i) = repeated_design.x.row(first);
    } else {
      weighted_design.x.row(i).setZero();  // weight 0: its row plays no part
    }
  }
  const auto weighted = location_scale_pilot(weighted_design, d.y, w, 0.25, quantile_fit_options());
  const auto plain = location_scale_pilot(repeated_design, y_rep, Vector::Ones(y_rep.size()), 0.25,
                                          quantile_fit_options());
  ASSERT_TRUE(weighted.has_value() && weighted->has_value());
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  const double scale = (*plain)->beta.cwiseAbs().maxCoeff();
  EXPECT_LT(((*weighted)->beta - (*plain)->beta).cwiseAbs().maxCoeff(), 1e-7 * scale);
}

}  // namespace
}  // namespace zelki::fit
