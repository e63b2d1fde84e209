#include "fit/additive_fit.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "design/additive.hpp"
#include "design/local_rows.hpp"
#include "design/row_block_design.hpp"
#include "fit/data_checks.hpp"
#include "fit/exponential_fit.hpp"
#include "fit/ordered_categorical.hpp"
#include "fit/quantile.hpp"
#include "fit/shape_aware_fit.hpp"

namespace zelki::fit {

namespace {

// Each spline basis is judged against the distinct values of the column it reads before any
// term allocates its basis (a tensor term: each margin against its own column).
Status check_term_sizes(const std::vector<design::TermSpec>& terms, const MatrixView& x) {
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
    } else if (const auto* cc = std::get_if<design::CyclicTermSpec>(&terms[t])) {
      ZELKI_CHECK(check_spline_size(column(cc->column), cc->k, name(cc->column), term + "k"));
    }
  }
  return Ok{};
}

// Two terms that smooth the same columns with the same kind of basis (cr and cr_stable span the
// same functions; a tensor term's margins may come in either order) make the model
// unidentifiable: the data cannot tell how to share the effect between them.
Status check_distinct_terms(const std::vector<design::TermSpec>& terms) {
  const auto signature = [](const design::TermSpec& term) {
    std::vector<std::uint64_t> columns = design::columns_read(term);
    std::sort(columns.begin(), columns.end());
    const bool spline = std::holds_alternative<design::CrTermSpec>(term) ||
                        std::holds_alternative<design::CrStableTermSpec>(term);
    const std::size_t kind = spline ? 0 : term.index() + 1;
    return std::make_pair(kind, columns);
  };
  // Parametric terms are left to the identifiability check of the design, which names the
  // columns that clash.
  const auto parametric = [](const design::TermSpec& term) {
    return std::holds_alternative<design::LinearTermSpec>(term) ||
           std::holds_alternative<design::FactorTermSpec>(term);
  };
  for (std::size_t t = 1; t < terms.size(); ++t) {
    if (parametric(terms[t])) continue;
    for (std::size_t u = 0; u < t; ++u) {
      if (signature(terms[t]) == signature(terms[u])) {
        return InvalidParameter{"term " + std::to_string(t) + " repeats term " + std::to_string(u) +
                                ": two smooths of the same columns span the same functions, and "
                                "the data cannot identify how to share the effect between them"};
      }
    }
  }
  return Ok{};
}

// Every check of the terms, their columns and the offset, then the additive design.
// With local_only, a design of cr and te smooths is held in local form only (for a fit that
// reads its rows only that way).
Result<design::Design> checked_design(const std::vector<design::TermSpec>& terms, const Matrix& x,
                                      const std::optional<Vector>& offset,
                                      bool local_only = false) {
  std::optional<VectorView> offset_view;
  if (offset) offset_view.emplace(offset->data(), offset->size());
  ZELKI_CHECK(check_additive_inputs(terms, view_of(x), offset_view));
  // Terms whose bases can be evaluated a chunk of rows at a time fill the model matrix directly;
  // the others are built a block per term and joined.
  if (design::row_block_terms(terms)) {
    return local_only ? design::local_row_block_design(x, terms)
                      : design::filled_row_block_design(view_of(x), terms);
  }
  return design::additive_design(x, terms);
}

}  // namespace

Status check_additive_inputs(const std::vector<design::TermSpec>& terms, const MatrixView& x,
                             const std::optional<VectorView>& offset) {
  // Column indices first, so that a missing column is reported as such and not as a bad value.
  ZELKI_CHECK(design::check_term_columns(terms, static_cast<std::size_t>(x.cols())));
  // Then what each term says of itself, naming the term.
  ZELKI_CHECK(design::check_terms(terms, x));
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
  ZELKI_CHECK(check_distinct_terms(terms));
  ZELKI_CHECK(check_term_sizes(terms, x));
  if (offset) {
    if (offset->size() != x.rows()) {
      return InvalidParameter{"offset has length " + std::to_string(offset->size()) +
                              " but x has " + std::to_string(x.rows()) + " rows"};
    }
    ZELKI_CHECK(check_finite(*offset, "offset"));
  }
  return Ok{};
}

Result<FittedGam> fit_additive(const family::ModelFamily& family,
                               const std::vector<design::TermSpec>& terms, const Matrix& x,
                               const Vector& y, const std::optional<Vector>& weights,
                               const std::optional<Vector>& offset, const FitOptions& options) {
  ZELKI_TRY(design::Design design, checked_design(terms, x, offset, fits_from_local_rows(family)));
  attach_local_rows(family, design, x);
  return fit_design(family, std::move(design), static_cast<std::size_t>(x.rows()), y, weights,
                    offset, options);
}

void attach_local_rows(const family::ModelFamily& family, design::Design& design, const Matrix& x) {
  if (design.local != nullptr) return;
  if (std::holds_alternative<family::GaussianIdentity>(family) ||
      std::holds_alternative<family::TdistIdentity>(family)) {
    return;
  }
  design.local = design::LocalRows::build(design.predictor, x);
}

namespace {

// The families with a shape parameter fitted jointly with ρ (θ, ν and σ, p and φ): their fit
// reads the dense rows.
template <class F>
constexpr bool kHasShapeParameter =
    std::is_same_v<F, family::NegbinLog> || std::is_same_v<F, family::TdistIdentity> ||
    std::is_same_v<F, family::TweedieLog>;

}  // namespace

bool fits_from_local_rows(const family::ModelFamily& family) {
  return std::visit([](const auto& f) { return !kHasShapeParameter<std::decay_t<decltype(f)>>; },
                    family);
}

Result<FittedGam> fit_design(const family::ModelFamily& family, design::Design design,
                             std::size_t n, const Vector& y, const std::optional<Vector>& weights,
                             const std::optional<Vector>& offset, const FitOptions& options) {
  return std::visit(
      [&](const auto& f) -> Result<FittedGam> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (kHasShapeParameter<F>) {
          return shape_aware_fit(f, std::move(design), n, y, weights, offset, options);
        } else {
          return outer_fit(f, std::move(design), n, y, weights, offset, options);
        }
      },
      family);
}

Result<FittedGam> fit_additive_quantile(const QuantileRequest& request,
                                        const std::vector<design::TermSpec>& terms, const Matrix& x,
                                        const Vector& y, const std::optional<Vector>& weights,
                                        const std::optional<Vector>& offset,
                                        const FitOptions& options) {
  ZELKI_TRY(design::Design design, checked_design(terms, x, offset));
  return fit_quantile_design(request, std::move(design), static_cast<std::size_t>(x.rows()), y,
                             weights, offset, options);
}

Result<OcatFit> fit_additive_ocat(std::size_t n_cats, const std::vector<design::TermSpec>& terms,
                                  const Matrix& x, const Vector& y,
                                  const std::optional<Vector>& weights,
                                  const std::optional<Vector>& offset, const FitOptions& options) {
  ZELKI_TRY(design::Design design, checked_design(terms, x, offset));
  design.local = design::LocalRows::build(design.predictor, x);
  return fit_ordered_categorical_design(
      n_cats, std::move(design), static_cast<std::size_t>(x.rows()), y, weights, offset, options);
}

}  // namespace zelki::fit
