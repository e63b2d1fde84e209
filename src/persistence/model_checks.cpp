#include "persistence/model_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "basis/cr.hpp"
#include "common/format.hpp"

namespace zelki::persistence {

namespace {

using Width = std::optional<std::uint64_t>;

InvalidParameter inconsistent(const std::string& detail) {
  return InvalidParameter{"inconsistent model: " + detail};
}

std::string shape(const Matrix& m) {
  return std::to_string(m.rows()) + "×" + std::to_string(m.cols());
}

Status require_shape(const Matrix& m, Eigen::Index rows, Eigen::Index cols, const std::string& what,
                     const std::string& expected) {
  if (m.rows() == rows && m.cols() == cols) return Ok{};
  return inconsistent(what + " is " + shape(m) + "; expected " + expected);
}

Status require_finite(const Eigen::Ref<const Matrix>& m, const std::string& what) {
  for (Eigen::Index j = 0; j < m.cols(); ++j) {
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
      if (!std::isfinite(m(i, j))) {
        return inconsistent(what + " holds " + format_number(m(i, j)) + " (null in the file)");
      }
    }
  }
  return Ok{};
}

Status require_valid_knots(const Vector& knots, const std::string& what) {
  auto basis = basis::CrBasis::from_knots(knots);
  if (basis.has_value()) return Ok{};
  return inconsistent(what + ": " + std::get<InvalidParameter>(basis.error()).message);
}

// ---- the columns each predictor kind builds, from its stored shapes alone (the intercept not
// counted). An unknown width (a kind this check does not know) skips the width comparisons.

// The last factor of a smooth maps its basis of q₀ functions to the term's columns: at most q₀
// of them (a smooth under a numeric by-variable keeps all q₀; one that nests a lower-order or a
// parametric term gives up some), and at least one.
Result<Width> kept_columns(const Matrix& m, Eigen::Index rows, const std::string& what) {
  if (m.rows() != rows || m.cols() < 1 || m.cols() > rows) {
    return inconsistent(what + " is " + shape(m) + "; expected " + std::to_string(rows) +
                        " rows and 1 to " + std::to_string(rows) + " columns");
  }
  return Width{static_cast<std::uint64_t>(m.cols())};
}

Result<Width> term_width(const design::CrPredictor& p) {
  ZELKI_CHECK(require_valid_knots(p.knots, "cr knots"));
  return kept_columns(p.centring, p.knots.size(), "cr centring");
}

Result<Width> term_width(const design::LinearPredictor&) { return Width{1}; }

Result<Width> term_width(const design::FactorPredictor& p) {
  if (p.levels.size() < 2) return inconsistent("a factor has fewer than two levels");
  for (std::size_t m = 1; m < p.levels.size(); ++m) {
    if (!(p.levels[m] > p.levels[m - 1])) {
      return inconsistent("factor levels must be strictly increasing");
    }
  }
  return Width{p.levels.size() - 1};
}

Result<Width> term_width(const design::CyclicPredictor& p) {
  if (p.knots.size() < 4) return inconsistent("cc needs at least 4 knots");
  for (Eigen::Index i = 1; i < p.knots.size(); ++i) {
    if (!(p.knots[i] > p.knots[i - 1])) {
      return inconsistent("cc knots must be strictly increasing");
    }
  }
  return kept_columns(p.centring, p.knots.size() - 1, "cc centring");
}

Result<Width> term_width(const design::ThinPlatePredictor& p) {
  const auto d = static_cast<Eigen::Index>(p.columns.size());
  if (d < 1 || d > 3) return inconsistent("tp reads " + std::to_string(d) + " columns");
  ZELKI_CHECK(require_finite(p.knots, "tp knots"));
  if (p.knots.cols() != d || p.shift.size() != d || p.radial.rows() != p.knots.rows()) {
    return inconsistent("tp knots " + shape(p.knots) + ", shift of " +
                        std::to_string(p.shift.size()) + " and radial " + shape(p.radial) +
                        " disagree for " + std::to_string(d) + " columns");
  }
  return kept_columns(p.centring, p.radial.cols() + d + 1, "tp centring");
}

Result<Width> term_width(const design::CrStablePredictor& p) {
  ZELKI_CHECK(require_valid_knots(p.knots, "cr_stable knots"));
  const Eigen::Index k = p.knots.size();
  const std::string for_k = " for k = " + std::to_string(k) + " knots";
  ZELKI_CHECK(require_shape(p.centring, k, k - 1, "cr_stable centring", "k×(k−1)" + for_k));
  return kept_columns(p.reparam_v, k - 1, "cr_stable reparam_v");
}

// No levels is a valid, if degenerate, predictor: the intercept alone.
Result<Width> term_width(const design::RePredictor& p) {
  for (std::size_t m = 1; m < p.levels.size(); ++m) {
    if (!(p.levels[m] > p.levels[m - 1])) {
      return inconsistent("re levels must be strictly increasing");
    }
  }
  return Width{p.levels.size()};
}

Result<Width> term_width(const design::TensorPredictor& p) {
  ZELKI_CHECK(require_valid_knots(p.knots_a, "tensor knots_a"));
  ZELKI_CHECK(require_valid_knots(p.knots_b, "tensor knots_b"));
  // Margin transforms are square (the identity for the models fitted here): evaluating a margin
  // of k knots costs O(k²) in spline tables, which a k×k transform in the file pays for.
  if (p.xp_a.rows() != p.knots_a.size() || p.xp_a.cols() != p.knots_a.size()) {
    return inconsistent("tensor xp_a is " + shape(p.xp_a) + " for " +
                        std::to_string(p.knots_a.size()) + " knots");
  }
  if (p.xp_b.rows() != p.knots_b.size() || p.xp_b.cols() != p.knots_b.size()) {
    return inconsistent("tensor xp_b is " + shape(p.xp_b) + " for " +
                        std::to_string(p.knots_b.size()) + " knots");
  }
  // Both extents are bounded by the length of the file, so their product cannot overflow.
  const Eigen::Index product = p.xp_a.cols() * p.xp_b.cols();
  if (p.centring.rows() != product || p.centring.cols() < 1 || p.centring.cols() >= product) {
    return inconsistent("tensor centring is " + shape(p.centring) + "; expected " +
                        std::to_string(product) + " rows and fewer columns");
  }
  return Width{static_cast<std::uint64_t>(p.centring.cols())};
}

template <class Other>
Result<Width> term_width(const Other&) {
  return Width{};
}

// A by term is as wide as its smooth, which must be a single smooth.
Result<Width> term_width(const design::ByPredictor& p) {
  if (p.smooth.size() != 1) return inconsistent("a by term holds no single smooth");
  const auto& variant = p.smooth.front().variant;
  if (std::holds_alternative<design::ByPredictor>(variant) ||
      std::holds_alternative<design::AdditivePredictor>(variant)) {
    return inconsistent("a by term's smooth must be a single smooth");
  }
  return std::visit([](const auto& q) { return term_width(q); }, variant);
}

Result<Width> term_width(const design::AdditivePredictor& p) {
  const std::size_t terms = p.term_predictors.size();
  if (terms == 0) return inconsistent("an additive predictor has no terms");
  if (p.cols_used.size() != terms || p.term_col_ranges.size() != terms) {
    return inconsistent("an additive predictor has " + std::to_string(terms) +
                        " term predictors, " + std::to_string(p.cols_used.size()) +
                        " cols_used entries and " + std::to_string(p.term_col_ranges.size()) +
                        " term_col_ranges");
  }
  // The ranges tile 1 … p−1 in term order, each as wide as its term's block.
  std::uint64_t next = 1;
  bool known = true;
  for (std::size_t t = 0; t < terms; ++t) {
    const std::string term = "term " + std::to_string(t);
    const auto& variant = p.term_predictors[t].variant;
    if (std::holds_alternative<design::AdditivePredictor>(variant)) {
      return inconsistent(term + " is itself an additive predictor");
    }
    // One column for the one-dimensional smooths and the random effect, two for a tensor; the
    // thin-plate and by-variable terms read as many as they store, but at least one.
    const bool tensor = std::holds_alternative<design::TensorPredictor>(variant);
    const bool one_column = std::holds_alternative<design::CrPredictor>(variant) ||
                            std::holds_alternative<design::CrStablePredictor>(variant) ||
                            std::holds_alternative<design::RePredictor>(variant);
    const std::size_t read = p.cols_used[t].size();
    if ((tensor && read != 2U) || (one_column && read != 1U) || read == 0U) {
      return inconsistent(term + " reads " + std::to_string(read) + " columns");
    }
    if (const auto* te = std::get_if<design::TensorPredictor>(&variant)) {
      if (p.cols_used[t][0] != te->col_a || p.cols_used[t][1] != te->col_b) {
        return inconsistent(term + ": cols_used disagrees with the tensor's col_a and col_b");
      }
    }
    ZELKI_TRY(const Width width, std::visit([](const auto& q) { return term_width(q); }, variant));
    const auto [first, last] = p.term_col_ranges[t];
    if (first != next || last < first || (width && last - first != *width)) {
      return inconsistent(term + " has term_col_ranges [" + std::to_string(first) + ", " +
                          std::to_string(last) + ")" +
                          (width ? "; its block has " + std::to_string(*width) +
                                       " columns starting at " + std::to_string(next)
                                 : std::string()));
    }
    known = known && width.has_value();
    next = last;
  }
  if (!known) return Width{};
  return Width{next - 1};
}

// Symmetric and positive semi-definite within rounding: |V_ij − V_ji| and the most negative
// eigenvalue both below kRoundingTolerance·max_i V_ii. A Cholesky factorisation of V + δI
// succeeds exactly when every eigenvalue of V exceeds −δ, without an eigen-decomposition.
constexpr double kRoundingTolerance = 1e-9;

Status check_vcov(const Matrix& v) {
  const Eigen::Index p = v.rows();
  ZELKI_CHECK(require_finite(v, "vcov"));
  const double largest = v.diagonal().maxCoeff();
  for (Eigen::Index i = 0; i < p; ++i) {
    if (!(v(i, i) > 0.0)) {
      return inconsistent("vcov has the non-positive variance " + format_number(v(i, i)) + " at " +
                          std::to_string(i));
    }
  }
  const double delta = kRoundingTolerance * largest;
  for (Eigen::Index j = 0; j < p; ++j) {
    for (Eigen::Index i = 0; i < j; ++i) {
      if (std::abs(v(i, j) - v(j, i)) > delta) return inconsistent("vcov is not symmetric");
    }
  }
  Matrix shifted = v;
  shifted.diagonal().array() += delta;
  if (Eigen::LLT<Matrix>(shifted).info() != Eigen::Success) {
    return inconsistent("vcov is not positive semi-definite");
  }
  return Ok{};
}

// ---- the family's parameters: each in the range its fit can produce, which is also the range
// where the distribution is defined.

Status require_parameter(bool in_range, std::string_view family, std::string_view name,
                         double value, std::string_view range) {
  if (in_range) return Ok{};
  return inconsistent("the " + std::string(family) + " family's " + std::string(name) + " is " +
                      format_number(value) + "; it must be " + std::string(range));
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

Status check_parameters(const family::fitted::Negbin& f) {
  return require_parameter(positive_finite(f.theta), family::fitted::Negbin::kKind, "theta",
                           f.theta, "positive and finite");
}

Status check_parameters(const family::fitted::Tweedie& f) {
  ZELKI_CHECK(require_parameter(f.p > 1.0 && f.p < 2.0, family::fitted::Tweedie::kKind, "p", f.p,
                                "strictly between 1 and 2"));
  return require_parameter(positive_finite(f.phi), family::fitted::Tweedie::kKind, "phi", f.phi,
                           "positive and finite");
}

Status check_parameters(const family::fitted::Tdist& f) {
  ZELKI_CHECK(require_parameter(positive_finite(f.nu), family::fitted::Tdist::kKind, "nu", f.nu,
                                "positive and finite"));
  return require_parameter(positive_finite(f.sigma), family::fitted::Tdist::kKind, "sigma", f.sigma,
                           "positive and finite");
}

// K − 1 ≥ 2 finite cut points, strictly increasing from the identifying first one.
Status check_parameters(const family::fitted::Ocat& f) {
  const Vector& alpha = f.cut_points;
  if (alpha.size() < 2) {
    return inconsistent("the ocat family has " + std::to_string(alpha.size()) +
                        " cut points; it needs at least 2 (three categories)");
  }
  ZELKI_CHECK(require_finite(alpha, "the ocat cut_points"));
  if (alpha[0] != family::kOcatFirstCutPoint) {
    return inconsistent("the ocat family's first cut point is " + format_number(alpha[0]) +
                        "; it is fixed at " + format_number(family::kOcatFirstCutPoint));
  }
  for (Eigen::Index j = 1; j < alpha.size(); ++j) {
    if (!(alpha[j] > alpha[j - 1])) {
      return inconsistent("the ocat cut_points must be strictly increasing; " +
                          format_number(alpha[j]) + " follows " + format_number(alpha[j - 1]) +
                          " at " + std::to_string(j));
    }
  }
  return Ok{};
}

Status check_parameters(const family::fitted::Quantile& f) {
  ZELKI_CHECK(require_parameter(f.tau > 0.0 && f.tau < 1.0, family::fitted::Quantile::kKind, "tau",
                                f.tau, "strictly between 0 and 1"));
  ZELKI_CHECK(require_parameter(positive_finite(f.sigma), family::fitted::Quantile::kKind, "sigma",
                                f.sigma, "positive and finite"));
  return require_parameter(positive_finite(f.lambda), family::fitted::Quantile::kKind, "lambda",
                           f.lambda, "positive and finite");
}

template <class Other>
Status check_parameters(const Other&) {
  return Ok{};
}

// The family's own link must be the one the record predicts with.
Status check_family(const family::FittedFamily& f, family::LinkKind link) {
  if (family::family_link(f) != link) {
    return inconsistent("the " + std::string(family::family_name(f)) + " family has the " +
                        family::link_name(family::family_link(f)) + " link, but link_kind is " +
                        family::link_name(link));
  }
  return std::visit([](const auto& g) { return check_parameters(g); }, f);
}

// Effective degrees of freedom are traces of products of positive semi-definite matrices; a
// fit's rounding can leave them a hair below 0, never further.
constexpr double kEdfRounding = 1e-6;

}  // namespace

Status check_loaded_model(const fit::FittedGam& model) {
  const Eigen::Index p = model.beta.size();
  if (p == 0) return inconsistent("beta is empty");
  ZELKI_TRY(const Width width,
            std::visit([](const auto& q) { return term_width(q); }, model.predictor.variant));
  if (width && *width + 1 != static_cast<std::uint64_t>(p)) {
    return inconsistent("the predictor builds " + std::to_string(*width + 1) +
                        " columns but beta has " + std::to_string(p) + " entries");
  }
  ZELKI_CHECK(require_finite(model.beta, "beta"));
  ZELKI_CHECK(require_shape(model.vcov, p, p, "vcov", "p×p for p = " + std::to_string(p)));
  ZELKI_CHECK(check_vcov(model.vcov));

  const Eigen::Index penalties = model.rho.size();
  if (model.lambda.size() != penalties || model.edf_per_term.size() != penalties) {
    return inconsistent("rho, lambda and edf_per_term have lengths " + std::to_string(penalties) +
                        ", " + std::to_string(model.lambda.size()) + " and " +
                        std::to_string(model.edf_per_term.size()));
  }
  for (Eigen::Index j = 0; j < penalties; ++j) {
    // λ was computed as exp(ρ): equal but for the rounding of a reader, or both beyond range (an
    // overflowing exp is written as null and read back as NaN).
    const double expected = std::exp(model.rho[j]);
    const double lambda = model.lambda[j];
    const bool agree =
        std::isinf(expected)
            ? !std::isfinite(lambda) || lambda > 0.5 * std::numeric_limits<double>::max()
            : std::abs(lambda - expected) <= kRoundingTolerance * expected;
    if (std::isnan(model.rho[j]) || !agree) {
      return inconsistent("lambda " + format_number(lambda) + " disagrees with rho " +
                          format_number(model.rho[j]) + " at " + std::to_string(j) +
                          " (lambda = exp(rho))");
    }
    if (!(model.edf_per_term[j] >= -kEdfRounding)) {
      return inconsistent("edf_per_term is " + format_number(model.edf_per_term[j]) + " at " +
                          std::to_string(j));
    }
  }
  // NaN scales stand for degenerate fits and are kept; a negative one is never a fit's.
  if (model.scale < 0.0) return inconsistent("scale is negative: " + format_number(model.scale));
  if (!(model.edf_total >= -kEdfRounding &&
        model.edf_total <= static_cast<double>(p) + kEdfRounding)) {
    return inconsistent("edf_total is " + format_number(model.edf_total) + " for " +
                        std::to_string(p) + " coefficients");
  }
  if (model.family) ZELKI_CHECK(check_family(*model.family, model.link_kind));
  return Ok{};
}

}  // namespace zelki::persistence
