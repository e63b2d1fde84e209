// The observed weights of the Bernoulli-logit, Poisson-log and Tweedie-log families a block of
// rows at a time:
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
void tweedie_log_curvature(double p, const double* y, const double* mu, const double* w,
                           Eigen::Index count, double* alpha, double* alpha_derivative,
                           double* alpha_second);

// The working weights W_i = w_i/(V(μ_i) g′(μ_i)²) and responses z_i = η_i − o_i + (y_i − μ_i)
// g′(μ_i) of a PIRLS step under the log link, with V(μ) = max((m⁺)^power, 1e-300) and g′ = 1/m⁺
// (power 1: Poisson, power p: Tweedie). offset may be null.
void log_link_working(double power, const double* y, const double* eta, const double* mu,
                      const double* w, const double* offset, Eigen::Index count, double* weights,
                      double* response);

}  // namespace zelki::family
