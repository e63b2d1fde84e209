// The vector trial passes of the Bernoulli-logit, Poisson-log and Tweedie-log families against
// their scalar members, row by row: the means, the weighted deviance and the finiteness flag, on
// linear predictors at the edges of double range and responses at the edges of their support.
#include "family/rows_deviance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "family/family.hpp"

namespace zelki::family {
namespace {

// The fits take the vector route only where the family has the member; losing one would fall
// back to the scalar loop without a test failing, so their presence is checked here.
template <class F>
constexpr bool kHasVectorRows = requires(const F& f) {
  f.rows_deviance(nullptr, nullptr, nullptr, 0, nullptr);
  f.rows_curvature(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
};
static_assert(kHasVectorRows<BernoulliLogit> && kHasVectorRows<QuasibinomialLogit> &&
              kHasVectorRows<PoissonLog> && kHasVectorRows<QuasipoissonLog> &&
              kHasVectorRows<TweedieLog>);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// η values that cover the clamps: far tails, the switch at 0, and values near the clamp edges.
const std::vector<double> kEtas = {-1e3, -745.0, -40.0, -34.5, -1.0,  -1e-9, 0.0,
                                   1e-9, 0.7,    35.0,  40.0,  700.0, 1e3};

struct Expected {
  std::vector<double> mu;
  double deviance = 0.0;
  bool all_finite = true;
};

template <class F>
Expected scalar_pass(const F& family, const std::vector<double>& y, const std::vector<double>& eta,
                     const std::vector<double>* w) {
  Expected out;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double m = family.inverse_link(eta[i]);
    out.mu.push_back(m);
    const double d = family.unit_deviance(y[i], m);
    if (!(std::isfinite(eta[i]) && std::isfinite(m) && std::isfinite(d))) out.all_finite = false;
    out.deviance += (w == nullptr) ? d : (*w)[i] * d;
  }
  return out;
}

// Every (y, η) pair of the grids, repeated so that the rows span several vector blocks and a
// ragged last block.
void make_rows(const std::vector<double>& ys, std::vector<double>& y, std::vector<double>& eta,
               std::vector<double>& w) {
  for (int repeat = 0; repeat < 23; ++repeat) {
    for (double yv : ys) {
      for (double e : kEtas) {
        y.push_back(yv);
        eta.push_back(e);
        w.push_back(0.5 + 0.1 * static_cast<double>(y.size() % 7));
      }
    }
  }
}

template <class F, class Rows>
void expect_same(const F& family, Rows rows, const std::vector<double>& y,
                 const std::vector<double>& eta, const std::vector<double>& w) {
  for (const std::vector<double>* weights :
       {static_cast<const std::vector<double>*>(nullptr), &w}) {
    const Expected want = scalar_pass(family, y, eta, weights);
    std::vector<double> mu(y.size());
    const RowsDeviance got =
        rows(y.data(), eta.data(), weights == nullptr ? nullptr : weights->data(),
             static_cast<Eigen::Index>(y.size()), mu.data());
    EXPECT_EQ(got.all_finite, want.all_finite);
    if (want.all_finite) {
      EXPECT_NEAR(got.deviance, want.deviance, 1e-12 * std::abs(want.deviance));
    }
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (std::isnan(want.mu[i])) {
        EXPECT_TRUE(std::isnan(mu[i])) << i;
      } else if (std::isinf(want.mu[i])) {
        EXPECT_EQ(mu[i], want.mu[i]) << i;
      } else {
        EXPECT_NEAR(mu[i], want.mu[i], 4e-15 * std::abs(want.mu[i]) + 1e-300) << "η " << eta[i];
      }
    }
  }
}

TEST(RowsDeviance, BernoulliMatchesTheScalarMembers) {
  std::vector<double> y, eta, w;
  make_rows({0.0, 1.0}, y, eta, w);
  expect_same(BernoulliLogit{}, bernoulli_logit_rows, y, eta, w);
  // A proportion sends its block to the scalar members; the other blocks stay vectorised.
  y[300] = 0.25;
  expect_same(BernoulliLogit{}, bernoulli_logit_rows, y, eta, w);
}

TEST(RowsDeviance, PoissonMatchesTheScalarMembers) {
  std::vector<double> y, eta, w;
  make_rows({0.0, 1.0, 3.0, 0.5, 1e6}, y, eta, w);
  // η = 1e3 overflows μ: the deviance is infinite on both routes.
  expect_same(PoissonLog{}, poisson_log_rows, y, eta, w);
  std::vector<double> y2, eta2, w2;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (eta[i] < 700.0) {
      y2.push_back(y[i]);
      eta2.push_back(eta[i]);
      w2.push_back(w[i]);
    }
  }
  expect_same(PoissonLog{}, poisson_log_rows, y2, eta2, w2);
}

TEST(RowsDeviance, TweedieMatchesTheScalarMembers) {
  std::vector<double> y, eta, w;
  make_rows({0.0, 0.3, 1.0, 17.5}, y, eta, w);
  for (const double p : {1.01, 1.5, 1.99}) {
    const TweedieLog family = tweedie_log(p, 1.0);
    expect_same(
        family,
        [p](const double* yy, const double* e, const double* ww, Eigen::Index n, double* mu) {
          return tweedie_log_rows(p, yy, e, ww, n, mu);
        },
        y, eta, w);
  }
}

TEST(RowsDeviance, NonFiniteLinearPredictorIsFlagged) {
  for (double bad : {kNaN, kInf, -kInf}) {
    std::vector<double> y(600, 1.0), eta(600, 0.3), mu(600);
    eta[517] = bad;
    EXPECT_FALSE(bernoulli_logit_rows(y.data(), eta.data(), nullptr, 600, mu.data()).all_finite);
    EXPECT_FALSE(poisson_log_rows(y.data(), eta.data(), nullptr, 600, mu.data()).all_finite);
    EXPECT_FALSE(tweedie_log_rows(1.5, y.data(), eta.data(), nullptr, 600, mu.data()).all_finite);
  }
}

}  // namespace
}  // namespace zelki::family
