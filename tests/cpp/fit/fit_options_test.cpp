// The options of a fit reach each driver's iterations: an outer limit of one Newton step ends
// every search with NotConverged, and an inner limit of one iteration leaves the final refit
// unconverged, where the defaults converge.
#include "fit/fit_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <variant>

#include "family/family.hpp"
#include "fit/design_choice.hpp"
#include "fit/exponential_fit.hpp"
#include "fit/ordered_categorical.hpp"
#include "fit/quantile.hpp"
#include "fit/shape_aware_fit.hpp"

namespace zelki::fit {
namespace {

// n = 400 draws of t on [0, 1] with a smooth signal; the response of each driver is made from it.
struct Data {
  Matrix x;
  Vector signal;
  Vector noise;  // standard logistic
};

Data simulate() {
  constexpr Eigen::Index kRows = 400;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Data d{Matrix(kRows, 1), Vector(kRows), Vector(kRows)};
  for (Eigen::Index i = 0; i < kRows; ++i) {
    d.x(i, 0) = unif(gen);
    d.signal[i] = std::sin(2.0 * M_PI * d.x(i, 0));
    const double u = unif(gen);
    d.noise[i] = std::log(u / (1.0 - u));
  }
  return d;
}

using Driver = std::function<Result<FittedGam>(const Data&, const FitOptions&)>;

struct OptionsCase {
  const char* name;
  Driver fit;
};

design::Design smooth(const Data& d) {
  return std::move(build_single_smooth_design(DesignKind::kCr, d.x, 10)).value();
}

Result<FittedGam> poisson(const Data& d, const FitOptions& options) {
  Vector y(d.signal.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] = std::floor(std::exp(1.0 + d.signal[i]));
  return outer_fit(family::poisson_log(), smooth(d), y.size(), y, std::nullopt, std::nullopt,
                   options);
}

Result<FittedGam> negbin(const Data& d, const FitOptions& options) {
  Vector y(d.signal.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    y[i] = std::floor(std::exp(1.0 + d.signal[i] + 0.3 * d.noise[i]));
  }
  return shape_aware_fit(family::negbin_log(2.0), smooth(d), y.size(), y, std::nullopt,
                         std::nullopt, options);
}

Result<FittedGam> ocat(const Data& d, const FitOptions& options) {
  Vector y(d.signal.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double latent = d.signal[i] + d.noise[i];
    y[i] = latent < -1.0 ? 1.0 : (latent < 0.5 ? 2.0 : 3.0);
  }
  auto fit = fit_ordered_categorical_design(3, smooth(d), y.size(), y, std::nullopt, std::nullopt,
                                            options);
  if (!fit.has_value()) return std::move(fit).error();
  return std::move(fit->model);
}

Result<FittedGam> quantile(const Data& d, const FitOptions& options) {
  const Vector y = d.signal + 0.3 * d.noise;
  QuantileRequest request;
  request.sigma = 0.1;
  // The loss alone: with a location-scale pilot, these homoscedastic data leave the correction
  // at its limit from the start, and its search takes no step for the options to cut short.
  request.pilot = false;
  return fit_quantile_design(request, smooth(d), y.size(), y, std::nullopt, std::nullopt, options);
}

class FitOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(FitOptionsTest, ReachTheInnerAndOuterIterations) {
  const auto& c = GetParam();
  const Data d = simulate();
  const FitOptions defaults =
      std::string(c.name) == "quantile" ? quantile_fit_options() : FitOptions{};
  const auto plain = c.fit(d, defaults);
  ASSERT_TRUE(plain.has_value()) << display(plain.error());
  EXPECT_TRUE(plain->converged);
  EXPECT_GT(plain->n_iters, 1u);

  FitOptions one_step = defaults;
  one_step.outer.max_steps = 1;
  const auto stopped = c.fit(d, one_step);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(std::holds_alternative<NotConverged>(stopped.error())) << display(stopped.error());

  // One inner iteration per fit, under a tolerance that no change of the deviance meets: the
  // search still ends, but its final fit stops short and says so.
  FitOptions one_inner = defaults;
  one_inner.inner.max_iter = 1;
  one_inner.inner.tol = 0.0;
  const auto rough = c.fit(d, one_inner);
  ASSERT_TRUE(rough.has_value()) << display(rough.error());
  EXPECT_FALSE(rough->converged);
}

INSTANTIATE_TEST_SUITE_P(Drivers, FitOptionsTest,
                         ::testing::Values(OptionsCase{"poisson", poisson},
                                           OptionsCase{"negbin", negbin}, OptionsCase{"ocat", ocat},
                                           OptionsCase{"quantile", quantile}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zelki::fit
