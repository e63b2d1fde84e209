// The observed weights of the Bernoulli-logit and Poisson-log families a block of rows at a time:
// α_i, α′_i = dα_i/dη_i and α″_i from the fitted means, the same quantities as the families'
// scalar members (observed_curvature and observed_second_derivative), taken in Eigen's vector
// forms. With a canonical link α is the Fisher weight, but the clamps and floors of the scalar
// members are kept so that the two agree to rounding in the tails too.
#pragma once

#include "common/eigen.hpp"

namespace zelki::family {

// Rows [0, count) of y and μ; w may be null (unit weights). Writes α, α′ and α″.
void bernoulli_logit_curvature(const double* y, const double* mu, const double* w,
                               Eigen::Index count, double* alpha, double* alpha_derivative,
                               double* alpha_second);
void poisson_log_curvature(const double* y, const double* mu, const double* w, Eigen::Index count,
                           double* alpha, double* alpha_derivative, double* alpha_second);

}  // namespace zelki::family
