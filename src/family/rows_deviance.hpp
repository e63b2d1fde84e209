// The trial pass of the Bernoulli-logit, Poisson-log and Tweedie-log fits, a block of rows at a
// time: the
// means μ_i = g⁻¹(η_i) and the weighted deviance Σ w_i d(y_i, μ_i). Each row costs one
// exponential and one logarithm, taken by Eigen's vector forms over blocks of rows instead of
// one libm call at a time. The results are those of the families' scalar members up to rounding.
#pragma once

#include "common/eigen.hpp"

namespace zelki::family {

struct RowsDeviance {
  double deviance = 0.0;   // Σ w_i d(y_i, μ_i) over the rows
  bool all_finite = true;  // every η_i, μ_i and d_i finite
};

// Rows [0, count) of y and η; w may be null (unit weights). μ is written into mu.
RowsDeviance bernoulli_logit_rows(const double* y, const double* eta, const double* w,
                                  Eigen::Index count, double* mu);
RowsDeviance poisson_log_rows(const double* y, const double* eta, const double* w,
                              Eigen::Index count, double* mu);
// Tweedie with power p in (1, 2) and the log link.
RowsDeviance tweedie_log_rows(double p, const double* y, const double* eta, const double* w,
                              Eigen::Index count, double* mu);

}  // namespace zelki::family
