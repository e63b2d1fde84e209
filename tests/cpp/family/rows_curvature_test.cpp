// The vector observed weights of the Bernoulli-logit, Poisson-log and Tweedie-log families against
// their scalar members (observed and α″), at means from the clamped tails to the middle, with and
// without prior weights; and the vector working quantities of a log-link step.
#include "family/rows_curvature.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "family/family.hpp"

namespace zelki::family {
namespace {

template <class F, class Rows>
void expect_same(const F& family, Rows rows, const std::vector<double>& ys,
                 const std::vector<double>& mus) {
  std::vector<double> y, mu, w;
  for (int repeat = 0; repeat < 31; ++repeat) {
    for (double yv : ys) {
      for (double m : mus) {
        y.push_back(yv);
        mu.push_back(m);
        w.push_back(0.25 + 0.5 * static_cast<double>(y.size() % 5));
      }
    }
  }
  const auto n = static_cast<Eigen::Index>(y.size());
  for (const bool weighted : {false, true}) {
    std::vector<double> alpha(y.size()), derivative(y.size()), second(y.size());
    rows(y.data(), mu.data(), weighted ? w.data() : nullptr, n, alpha.data(), derivative.data(),
         second.data());
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double wi = weighted ? w[i] : 1.0;
      const ObservedCurvature want = family.observed(y[i], mu[i], wi);
      const double want_second = family.observed_second_derivative(y[i], mu[i], wi);
      // The exact means 0 and 1 give the general form's overflowing or undefined values; the
      // vector form must give the same ones.
      const auto same = [](double got, double expected, double tolerance) {
        if (std::isnan(expected)) return std::isnan(got);
        if (std::isinf(expected)) return got == expected;
        return std::abs(got - expected) <= tolerance;
      };
      EXPECT_TRUE(same(alpha[i], want.weight, 1e-13 * std::abs(want.weight) + 1e-300))
          << "μ " << mu[i] << " y " << y[i];
      // α′ is a difference of terms of size |α|/m⁺ that cancel for these canonical links, so it
      // is held to rounding on that scale.
      const double scale = std::abs(want.weight) * (1.0 + 1.0 / std::max(mu[i], 1e-300));
      EXPECT_TRUE(same(derivative[i], want.derivative, 1e-13 * scale + 1e-300))
          << "μ " << mu[i] << " y " << y[i];
      EXPECT_TRUE(same(second[i], want_second, 1e-13 * std::abs(want_second) + 1e-300))
          << "μ " << mu[i];
    }
  }
}

TEST(RowsCurvature, BernoulliMatchesTheGeneralForm) {
  expect_same(BernoulliLogit{}, bernoulli_logit_curvature, {0.0, 1.0, 0.3},
              {0.0, 1e-300, 1e-20, 1e-15, 1e-9, 0.2, 0.5, 0.9, 1.0 - 1e-12, 1.0 - 1e-17, 1.0});
}

TEST(RowsCurvature, PoissonMatchesTheGeneralForm) {
  expect_same(PoissonLog{}, poisson_log_curvature, {0.0, 1.0, 7.0, 2.5},
              {0.0, 1e-300, 1e-30, 0.01, 1.0, 3.0, 1e6, 1e12, 1e13, 1e200});
}

TEST(RowsCurvature, TweedieMatchesItsScalarMembers) {
  for (const double p : {1.01, 1.5, 1.99}) {
    expect_same(tweedie_log(p, 1.0),
                [p](const double* y, const double* mu, const double* w, Eigen::Index n, double* a,
                    double* d, double* s) { tweedie_log_curvature(p, y, mu, w, n, a, d, s); },
                {0.0, 1.0, 7.0, 0.25}, {1e-300, 1e-30, 0.01, 1.0, 3.0, 1e6, 1e12, 1e13, 1e200});
  }
}

// The working weights and responses of a log-link step against the general formulas
// W = w/(V g′²), z = η − o + (y − μ)g′, with and without weights and an offset.
TEST(RowsCurvature, LogLinkWorkingQuantitiesMatchTheGeneralForm) {
  std::vector<double> y, eta, w, offset;
  for (int i = 0; i < 600; ++i) {
    eta.push_back(-30.0 + 0.1 * i);
    y.push_back(i % 3 == 0 ? 0.0 : 0.5 * (i % 11));
    w.push_back(0.5 + 0.25 * (i % 4));
    offset.push_back(0.01 * (i % 13));
  }
  std::vector<double> mu(eta.size());
  for (std::size_t i = 0; i < eta.size(); ++i) mu[i] = std::exp(eta[i]);
  const auto n = static_cast<Eigen::Index>(y.size());
  const auto check = [&](const auto& family, double power) {
    for (const bool extras : {false, true}) {
      std::vector<double> weights(y.size()), response(y.size());
      log_link_working(power, y.data(), eta.data(), mu.data(), extras ? w.data() : nullptr,
                       extras ? offset.data() : nullptr, n, weights.data(), response.data());
      for (std::size_t i = 0; i < y.size(); ++i) {
        const double g = family.link_derivative(mu[i]);
        const double want_w = (extras ? w[i] : 1.0) / (family.variance(mu[i]) * g * g);
        const double want_z = eta[i] - (extras ? offset[i] : 0.0) + (y[i] - mu[i]) * g;
        EXPECT_NEAR(weights[i], want_w, 1e-13 * std::abs(want_w)) << "η " << eta[i];
        EXPECT_NEAR(response[i], want_z, 1e-13 * (std::abs(want_z) + std::abs(y[i] * g)))
            << "η " << eta[i];
      }
    }
  };
  check(PoissonLog{}, 1.0);
  check(tweedie_log(1.4, 1.0), 1.4);
}

}  // namespace
}  // namespace zelki::family
