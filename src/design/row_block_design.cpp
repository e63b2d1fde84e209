#include "design/row_block_design.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "basis/cr.hpp"
#include "common/parallel.hpp"
#include "design/local_rows.hpp"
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

// The column sorted ascending in one buffer of its own: sorted in place by parts on the fit's
// threads, the parts merged in place, so that no second copy of the column is made.
basis::SortedValues sorted_column(const MatrixView& x, std::uint64_t column) {
  const auto c = static_cast<Eigen::Index>(column);
  const Eigen::Index n = x.rows();
  basis::SortedValues values(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = x(i, c);
  const auto parts = std::max<Eigen::Index>(
      1, std::min<Eigen::Index>(static_cast<Eigen::Index>(parallel::thread_count()),
                                n / parallel::RowGroups::kMinRows));
  const auto bound = [n, parts](Eigen::Index part) {
    return static_cast<std::ptrdiff_t>(part * n / parts);
  };
  parallel::for_each(parts, [&](Eigen::Index part) {
    std::sort(values.begin() + bound(part), values.begin() + bound(part + 1));
  });
  for (Eigen::Index part = 1; part < parts; ++part) {
    std::inplace_merge(values.begin(), values.begin() + bound(part),
                       values.begin() + bound(part + 1));
  }
  return values;
}

// The knots of every cr basis and tensor margin, keyed by column and basis size: each column is
// sorted once, whatever the number of bases placed on it.
using KnotTable = std::map<std::pair<std::uint64_t, std::uint64_t>, Vector>;

Result<KnotTable> knot_table(const MatrixView& x, const std::vector<TermSpec>& terms,
                             ColumnSort sort) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> sizes;
  for (const TermSpec& term : terms) {
    if (const auto* cr = std::get_if<CrTermSpec>(&term)) {
      sizes[cr->column].push_back(cr->k);
    } else if (const auto* te = std::get_if<TensorTermSpec>(&term)) {
      sizes[te->col_a].push_back(te->k_a);
      sizes[te->col_b].push_back(te->k_b);
    }
  }
  KnotTable table;
  for (const auto& [column, ks] : sizes) {
    const basis::SortedValues sorted =
        sort == ColumnSort::kRadix ? basis::sorted_values(x.col(static_cast<Eigen::Index>(column)))
                                   : sorted_column(x, column);
    for (const std::uint64_t k : ks) {
      ZELKI_TRY(const basis::CrBasis basis, basis::place_knots_sorted(sorted, k));
      table[{column, k}] = basis.knots();
    }
  }
  return table;
}

Result<Vector> levels_of(const MatrixView& x, std::uint64_t column) {
  ZELKI_TRY(const std::vector<double> levels, re_levels(x.col(static_cast<Eigen::Index>(column))));
  return Vector(Eigen::Map<const Vector>(levels.data(), static_cast<Eigen::Index>(levels.size())));
}

// The summary of one term: a matrix with the columns of x, the term's columns holding its knots
// or levels (padded by repeating the last), the rest zero.
Result<Matrix> term_summary(const MatrixView& x, const TermSpec& term, const KnotTable& knots) {
  std::vector<SummaryColumn> parts;
  if (const auto* cr = std::get_if<CrTermSpec>(&term)) {
    parts.push_back({cr->column, knots.at({cr->column, cr->k})});
  } else if (const auto* te = std::get_if<TensorTermSpec>(&term)) {
    parts.push_back({te->col_a, knots.at({te->col_a, te->k_a})});
    parts.push_back({te->col_b, knots.at({te->col_b, te->k_b})});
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

using RawSums = SummaryDesign::RawSums;

// Sums add and maxima combine by the maximum; a part without rows (empty) changes nothing.
void add_raw_sums(RawSums& total, const RawSums& part) {
  if (part.sums.size() == 0) return;
  if (total.sums.size() == 0) {
    total = part;
    return;
  }
  total.sums += part.sums;
  total.maxima = total.maxima.cwiseMax(part.maxima);
}

// The raw bases' column sums and largest row sums over all rows, by row groups added in order.
Result<RawSums> raw_sums(const SummaryDesign& summary, const MatrixView& x) {
  const parallel::RowGroups groups(x.rows());
  std::vector<std::optional<Result<RawSums>>> parts(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    RawSums part;
    const Eigen::Index end = groups.start(g) + groups.rows(g);
    for (Eigen::Index first = groups.start(g); first < end; first += kChunkRows) {
      const Matrix chunk = rows_of(x, first, std::min(kChunkRows, end - first));
      Result<RawSums> chunk_sums = summary.raw_sums_and_maxima(chunk);
      if (!chunk_sums.has_value()) {
        parts[static_cast<std::size_t>(g)] = std::move(chunk_sums).error();
        return;
      }
      add_raw_sums(part, *chunk_sums);
    }
    parts[static_cast<std::size_t>(g)] = std::move(part);
  });
  RawSums total;
  for (auto& part : parts) {
    if (!part->has_value()) return std::move(*part).error();
    add_raw_sums(total, **part);
  }
  if (total.sums.size() == 0) total.sums = Vector::Zero(summary.raw_width());
  return total;
}

}  // namespace

bool row_block_terms(const std::vector<TermSpec>& terms) {
  return check_summary_terms(terms).has_value();
}

Matrix rows_of(const MatrixView& x, Eigen::Index first, Eigen::Index count) {
  return x.middleRows(first, count);
}

namespace {

// The terms' summaries: knots and levels from the columns.
Result<SummaryDesign> summary_of(const MatrixView& x, const std::vector<TermSpec>& terms,
                                 ColumnSort sort) {
  ZELKI_TRY(const KnotTable knots, knot_table(x, terms, sort));
  std::vector<Matrix> summaries;
  summaries.reserve(terms.size());
  for (const TermSpec& term : terms) {
    ZELKI_TRY(Matrix summary, term_summary(x, term, knots));
    summaries.push_back(std::move(summary));
  }
  return SummaryDesign::create_per_term(terms, std::move(summaries));
}

// The design terms, one per model term, before their dependences are resolved: knots and levels
// from the columns, centring constraints and penalty scales from the raw bases over all rows.
Result<std::vector<TermParts>> unresolved_terms(const MatrixView& x,
                                                const std::vector<TermSpec>& terms,
                                                ColumnSort sort) {
  ZELKI_TRY(const SummaryDesign summary, summary_of(x, terms, sort));
  ZELKI_TRY(const RawSums raw, raw_sums(summary, x));
  return summary.terms(raw.sums, raw.maxima);
}

// The constraint Z of a centred cr or te term: its rows are the raw basis's times Z.
const Matrix& centring_of(const Predictor& predictor) {
  if (const auto* cr = std::get_if<CrPredictor>(&predictor.variant)) return cr->centring;
  return std::get<TensorPredictor>(predictor.variant).centring;
}

std::vector<std::size_t> identity_terms(std::size_t count) {
  std::vector<std::size_t> out(count);
  for (std::size_t t = 0; t < count; ++t) out[t] = t;
  return out;
}

}  // namespace

Result<Design> row_block_design(const MatrixView& x, const std::vector<TermSpec>& terms,
                                ColumnSort sort) {
  ZELKI_TRY(std::vector<TermParts> built, unresolved_terms(x, terms, sort));
  const TermRows rows = [&x, &built](std::size_t u, Eigen::Index first, Eigen::Index count,
                                     Eigen::Ref<Matrix> block) -> Status {
    ZELKI_TRY(const Matrix b,
              term_block_of(built[u].predictor, rows_of(x, first, count), built[u].cols_used));
    block = b;
    return Ok{};
  };
  ZELKI_CHECK(resolve_term_dependence(x.rows(), built, identity_terms(built.size()), rows));
  return assemble_terms(built);
}

Result<Design> filled_row_block_design(const MatrixView& x, const std::vector<TermSpec>& terms) {
  ZELKI_TRY(std::vector<TermParts> built, unresolved_terms(x, terms, ColumnSort::kRadix));
  // The model matrix of the terms before their dependences are resolved, [1 | blocks], filled a
  // chunk of rows at a time; the dependences are then judged from its columns, and the columns
  // they drop are cut from it in place.
  const Eigen::Index n = x.rows();
  std::vector<Eigen::Index> start(built.size() + 1, 1);
  for (std::size_t u = 0; u < built.size(); ++u) start[u + 1] = start[u] + built[u].block.cols();
  Matrix model(n, start.back());
  const parallel::RowGroups groups(n);
  std::vector<Status> faults(static_cast<std::size_t>(groups.count()), Ok{});
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    const Eigen::Index end = groups.start(g) + groups.rows(g);
    model.col(0).segment(groups.start(g), groups.rows(g)).setOnes();
    for (Eigen::Index first = groups.start(g); first < end; first += kChunkRows) {
      const Eigen::Index count = std::min(kChunkRows, end - first);
      const Matrix chunk = rows_of(x, first, count);
      for (std::size_t u = 0; u < built.size(); ++u) {
        Result<Matrix> block = term_block_of(built[u].predictor, chunk, built[u].cols_used);
        if (!block.has_value()) {
          faults[static_cast<std::size_t>(g)] = std::move(block).error();
          return;
        }
        model.block(first, start[u], count, block->cols()) = *block;
      }
    }
  });
  for (Status& fault : faults) ZELKI_CHECK(std::move(fault));

  const TermRows rows = [&model, &start, &built](std::size_t u, Eigen::Index first,
                                                 Eigen::Index count,
                                                 Eigen::Ref<Matrix> block) -> Status {
    block = model.block(first, start[u], count, built[u].block.cols());
    return Ok{};
  };
  std::vector<std::vector<Eigen::Index>> kept;
  ZELKI_CHECK(resolve_term_dependence(n, built, identity_terms(built.size()), rows, &kept));
  // Each kept column moves to a position at or before its own, in order, so none is overwritten
  // before it has moved; the storage is then cut to the kept width.
  Eigen::Index to = 1;
  for (std::size_t u = 0; u < built.size(); ++u) {
    for (const Eigen::Index m : kept[u]) {
      if (start[u] + m != to) model.col(to) = model.col(start[u] + m);
      ++to;
    }
  }
  model.conservativeResize(n, to);
  Design out = assemble_terms(built);
  out.x = std::move(model);
  return out;
}

Result<Design> local_row_block_design(const Matrix& x, const std::vector<TermSpec>& terms) {
  const bool smooths_only = std::all_of(terms.begin(), terms.end(), [](const TermSpec& term) {
    const auto* cr = std::get_if<CrTermSpec>(&term);
    const auto* te = std::get_if<TensorTermSpec>(&term);
    return (cr != nullptr && !cr->by.column) || (te != nullptr && !te->by.column);
  });
  if (!smooths_only) return filled_row_block_design(view_of(x), terms);
  ZELKI_TRY(const SummaryDesign summary, summary_of(view_of(x), terms, ColumnSort::kRadix));
  const std::optional<Predictor> raw_predictor = summary.raw_predictor();
  ZELKI_ASSERT(raw_predictor.has_value(), "local_row_block_design: a term without a raw basis");
  const auto raw = LocalRows::build(*raw_predictor, x);
  if (raw == nullptr) return filled_row_block_design(view_of(x), terms);

  // The raw rows are [1 | B_1 | B_2 | …]: their column sums after the intercept are the bases'
  // sums, and the largest row sum of each cr basis its penalty's scale (a te term's scale does
  // not depend on the rows).
  const auto& ranges = std::get<AdditivePredictor>(raw_predictor->variant).term_col_ranges;
  std::vector<std::pair<Eigen::Index, Eigen::Index>> cr_ranges;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (!std::holds_alternative<CrTermSpec>(terms[t])) continue;
    cr_ranges.emplace_back(static_cast<Eigen::Index>(ranges[t][0]),
                           static_cast<Eigen::Index>(ranges[t][1] - ranges[t][0]));
  }
  const Vector cr_maxima = raw->max_abs_row_sums(cr_ranges);
  Vector maxima = Vector::Zero(static_cast<Eigen::Index>(terms.size()));
  for (std::size_t t = 0, c = 0; t < terms.size(); ++t) {
    if (std::holds_alternative<CrTermSpec>(terms[t])) {
      maxima[static_cast<Eigen::Index>(t)] = cr_maxima[static_cast<Eigen::Index>(c++)];
    }
  }
  const Vector sums = raw->column_sums();
  ZELKI_TRY(std::vector<TermParts> built, summary.terms(sums.tail(sums.size() - 1), maxima));

  // The rows of [1 | B_1·Z_1 | B_2·Z_2 | …].
  std::vector<Eigen::Index> start(built.size() + 1, 1);
  for (std::size_t u = 0; u < built.size(); ++u) start[u + 1] = start[u] + built[u].block.cols();
  Matrix constrain = Matrix::Zero(sums.size(), start.back());
  constrain(0, 0) = 1.0;
  for (std::size_t u = 0; u < built.size(); ++u) {
    const Matrix& z = centring_of(built[u].predictor);
    constrain.block(static_cast<Eigen::Index>(ranges[u][0]), start[u], z.rows(), z.cols()) = z;
  }
  std::shared_ptr<const LocalRows> local = raw->mapped(constrain);

  // The dependences judged from those rows, and the columns they drop cut from the map. The R
  // factor of [1 | the blocks involved] comes from the key combinations of the local rows when
  // they are few, from dense rows by row blocks otherwise.
  const std::vector<std::size_t> involved = dependence_terms(built);
  Matrix r_joint;
  if (!involved.empty()) {
    std::vector<Eigen::Index> joint_columns = {0};
    for (const std::size_t u : involved) {
      for (Eigen::Index j = start[u]; j < start[u + 1]; ++j) joint_columns.push_back(j);
    }
    if (std::optional<Matrix> r = local->r_factor(joint_columns)) {
      r_joint = std::move(*r);
    } else {
      std::vector<LocalRows::Columns> term_columns;
      for (std::size_t u = 0; u < built.size(); ++u) {
        term_columns.push_back(local->columns(start[u], start[u + 1] - start[u]));
      }
      const TermRows rows = [&term_columns](std::size_t u, Eigen::Index first, Eigen::Index count,
                                            Eigen::Ref<Matrix> block) -> Status {
        term_columns[u].rows(first, count, block);
        return Ok{};
      };
      ZELKI_TRY(r_joint, joint_r_factor(x.rows(), built, involved, rows));
    }
  }
  std::vector<std::vector<Eigen::Index>> kept;
  ZELKI_CHECK(
      resolve_term_dependence(built, identity_terms(built.size()), involved, r_joint, &kept));
  std::vector<Eigen::Index> columns = {0};
  for (std::size_t u = 0; u < built.size(); ++u) {
    for (const Eigen::Index m : kept[u]) columns.push_back(start[u] + m);
  }
  const auto p = static_cast<Eigen::Index>(columns.size());
  if (p < start.back()) {
    Matrix select = Matrix::Zero(start.back(), p);
    for (Eigen::Index j = 0; j < p; ++j) select(columns[static_cast<std::size_t>(j)], j) = 1.0;
    local = local->mapped(select);
  }
  Design out = assemble_terms(built);
  out.x = Matrix(0, p);
  out.local = std::move(local);
  return out;
}

}  // namespace zelki::design
