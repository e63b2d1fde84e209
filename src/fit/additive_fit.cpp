#include "fit/additive_fit.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "design/additive.hpp"
#include "fit/data_checks.hpp"
#include "fit/exponential_fit.hpp"

namespace zelki::fit {

namespace {

// Each spline basis is judged against the distinct values of the column it reads before any
// term allocates its basis (a tensor term: each margin against its own column).
Status check_term_sizes(const std::vector<design::TermSpec>& terms, const Matrix& x) {
  const auto column = [&x](std::uint64_t c) { return x.col(static_cast<Eigen::Index>(c)); };
  const auto name = [](std::uint64_t c) { return "x[:, " + std::to_string(c) + "]"; };
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::string term = "term " + std::to_string(t) + " ";
    if (const auto* cr = std::get_if<design::CrTermSpec>(&terms[t])) {
      ZELKI_CHECK(check_spline_size(column(cr->column), cr->k, name(cr->column), term + "k"));
    } else if (const auto* stable = std::get_if<design::CrStableTermSpec>(&terms[t])) {
      ZELKI_CHECK(
          check_spline_size(column(stable->column), stable->k, name(stable->column), term + "k"));
    } else if (const auto* te = std::get_if<design::TensorTermSpec>(&terms[t])) {
      ZELKI_CHECK(check_spline_size(column(te->col_a), te->k_a, name(te->col_a), term + "k_a"));
      ZELKI_CHECK(check_spline_size(column(te->col_b), te->k_b, name(te->col_b), term + "k_b"));
    }
  }
  return Ok{};
}

}  // namespace

Result<FittedGam> fit_additive(const family::ExponentialFamily& family,
                               const std::vector<design::TermSpec>& terms, const Matrix& x,
                               const Vector& y, const std::optional<Vector>& weights) {
  // Column indices first, so that a missing column is reported as such and not as a bad value.
  ZELKI_CHECK(design::check_term_columns(terms, static_cast<std::size_t>(x.cols())));
  // Knots and levels placed from non-finite values are meaningless: every column a term reads
  // must be finite, each checked once, in the order the terms first read them.
  std::vector<std::uint64_t> checked;
  for (const design::TermSpec& term : terms) {
    for (const std::uint64_t column : design::columns_read(term)) {
      if (std::find(checked.begin(), checked.end(), column) != checked.end()) continue;
      checked.push_back(column);
      ZELKI_CHECK(check_finite(x.col(static_cast<Eigen::Index>(column)),
                               "x[:, " + std::to_string(column) + "]"));
    }
  }
  ZELKI_CHECK(check_term_sizes(terms, x));
  ZELKI_TRY(design::Design design, design::additive_design(x, terms));
  return outer_fit(family, std::move(design), static_cast<std::size_t>(x.rows()), y, weights);
}

}  // namespace zelki::fit
