#include "design/row_block_design.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "basis/cr.hpp"
#include "common/parallel.hpp"
#include "design/re.hpp"
#include "design/summary_design.hpp"
#include "design/term_dependence.hpp"

namespace zelki::design {

namespace {

// Rows per evaluation of the raw bases: small enough that a block's bases stay in cache.
constexpr Eigen::Index kChunkRows = 4096;

// What a term's summary holds in one column: its knots or its levels.
struct SummaryColumn {
  std::uint64_t column = 0;
  Vector values;
};

Result<Vector> knots_of(const MatrixView& x, std::uint64_t column, std::uint64_t k) {
  ZELKI_TRY(const basis::CrBasis basis,
            basis::place_knots(x.col(static_cast<Eigen::Index>(column)), k));
  return basis.knots();
}

Result<Vector> levels_of(const MatrixView& x, std::uint64_t column) {
  ZELKI_TRY(const std::vector<double> levels, re_levels(x.col(static_cast<Eigen::Index>(column))));
  return Vector(Eigen::Map<const Vector>(levels.data(), static_cast<Eigen::Index>(levels.size())));
}

// The summary of one term: a matrix with the columns of x, the term's columns holding its knots
// or levels (padded by repeating the last), the rest zero.
Result<Matrix> term_summary(const MatrixView& x, const TermSpec& term) {
  std::vector<SummaryColumn> parts;
  if (const auto* cr = std::get_if<CrTermSpec>(&term)) {
    ZELKI_TRY(Vector knots, knots_of(x, cr->column, cr->k));
    parts.push_back({cr->column, std::move(knots)});
  } else if (const auto* te = std::get_if<TensorTermSpec>(&term)) {
    ZELKI_TRY(Vector a, knots_of(x, te->col_a, te->k_a));
    ZELKI_TRY(Vector b, knots_of(x, te->col_b, te->k_b));
    parts.push_back({te->col_a, std::move(a)});
    parts.push_back({te->col_b, std::move(b)});
  } else if (const auto* re = std::get_if<ReTermSpec>(&term)) {
    ZELKI_TRY(Vector levels, levels_of(x, re->column));
    parts.push_back({re->column, std::move(levels)});
  } else if (const auto* factor = std::get_if<FactorTermSpec>(&term)) {
    ZELKI_TRY(Vector levels, levels_of(x, factor->column));
    parts.push_back({factor->column, std::move(levels)});
  }
  Eigen::Index rows = 1;
  for (const SummaryColumn& part : parts) rows = std::max(rows, part.values.size());
  Matrix out = Matrix::Zero(rows, x.cols());
  for (const SummaryColumn& part : parts) {
    const auto c = static_cast<Eigen::Index>(part.column);
    const Eigen::Index m = part.values.size();
    out.col(c).head(m) = part.values;
    out.col(c).tail(rows - m).setConstant(part.values[m - 1]);
  }
  return out;
}

// The raw bases' column sums and largest row sums over all rows, by row groups added in order.
struct RawSums {
  Vector sums;
  Vector maxima;
};

Result<RawSums> raw_sums(const SummaryDesign& summary, const MatrixView& x) {
  const parallel::RowGroups groups(x.rows());
  std::vector<std::optional<Result<RawSums>>> parts(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    RawSums part;
    const Eigen::Index end = groups.start(g) + groups.rows(g);
    for (Eigen::Index first = groups.start(g); first < end; first += kChunkRows) {
      const Matrix chunk = rows_of(x, first, std::min(kChunkRows, end - first));
      Result<Vector> sums = summary.raw_column_sums(chunk);
      Result<Vector> maxima = summary.raw_row_sum_maxima(chunk);
      if (!sums.has_value() || !maxima.has_value()) {
        parts[static_cast<std::size_t>(g)] =
            sums.has_value() ? std::move(maxima).error() : std::move(sums).error();
        return;
      }
      if (part.sums.size() == 0) {
        part.sums = std::move(*sums);
        part.maxima = std::move(*maxima);
      } else {
        part.sums += *sums;
        part.maxima = part.maxima.cwiseMax(*maxima);
      }
    }
    parts[static_cast<std::size_t>(g)] = std::move(part);
  });
  RawSums total{Vector::Zero(summary.raw_width()), Vector()};
  for (auto& part : parts) {
    if (!part->has_value()) return std::move(*part).error();
    RawSums& p = **part;
    if (p.sums.size() == 0) continue;
    total.sums += p.sums;
    total.maxima = total.maxima.size() == 0 ? p.maxima : Vector(total.maxima.cwiseMax(p.maxima));
  }
  return total;
}

}  // namespace

bool row_block_terms(const std::vector<TermSpec>& terms) {
  return check_summary_kinds(terms).has_value();
}

Matrix rows_of(const MatrixView& x, Eigen::Index first, Eigen::Index count) {
  return x.middleRows(first, count);
}

Result<Design> row_block_design(const MatrixView& x, const std::vector<TermSpec>& terms) {
  std::vector<Matrix> summaries;
  summaries.reserve(terms.size());
  for (const TermSpec& term : terms) {
    ZELKI_TRY(Matrix summary, term_summary(x, term));
    summaries.push_back(std::move(summary));
  }
  ZELKI_TRY(const SummaryDesign summary,
            SummaryDesign::create_per_term(terms, std::move(summaries)));
  ZELKI_TRY(const RawSums raw, raw_sums(summary, x));
  ZELKI_TRY(std::vector<TermParts> built, summary.terms(raw.sums, raw.maxima));

  std::vector<std::size_t> model_term(built.size());
  for (std::size_t t = 0; t < built.size(); ++t) model_term[t] = t;
  const TermRows rows = [&x, &built](std::size_t u, Eigen::Index first, Eigen::Index count,
                                     Eigen::Ref<Matrix> block) -> Status {
    ZELKI_TRY(const Matrix b,
              term_block_of(built[u].predictor, rows_of(x, first, count), built[u].cols_used));
    block = b;
    return Ok{};
  };
  ZELKI_CHECK(resolve_term_dependence(x.rows(), built, model_term, rows));
  return assemble_terms(built);
}

}  // namespace zelki::design
