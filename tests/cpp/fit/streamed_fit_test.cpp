// Fits from row blocks against the in-memory fit of the same rows: the design built from the
// distinct values and the blocks' basis sums is additive_design's, and the streamed fit, its
// passes added over uneven blocks, reaches the in-memory coefficients.
#include "fit/streamed_fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "design/additive.hpp"
#include "design/summary_design.hpp"
#include "fit/additive_fit.hpp"
#include "fit/row_pass.hpp"

namespace zelki::fit {
namespace {

constexpr Eigen::Index kRows = 600;
// Uneven blocks, one of a single row.
const std::vector<Eigen::Index> kBlockStarts = {0, 250, 251, 430, kRows};

// Columns: a smoothed covariate, two covariates of a tensor surface, a three-level factor.
Matrix covariates() {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix x(kRows, 4);
  for (Eigen::Index r = 0; r < kRows; ++r) {
    x(r, 0) = unit(rng);
    x(r, 1) = unit(rng);
    x(r, 2) = unit(rng);
    x(r, 3) = static_cast<double>(r % 3);
  }
  return x;
}

std::vector<design::TermSpec> terms() {
  return {design::CrTermSpec{0, 8}, design::TensorTermSpec{1, 2, 4, 4}, design::FactorTermSpec{3}};
}

// Each column's sorted distinct values, the shorter ones padded by repeating their last value.
Matrix distinct_columns(const Matrix& x) {
  std::vector<std::vector<double>> values;
  Eigen::Index longest = 0;
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    std::vector<double> v(x.col(c).begin(), x.col(c).end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    longest = std::max(longest, static_cast<Eigen::Index>(v.size()));
    values.push_back(std::move(v));
  }
  Matrix out(longest, x.cols());
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    const auto& v = values[static_cast<std::size_t>(c)];
    for (Eigen::Index r = 0; r < longest; ++r) {
      out(r, c) = v[std::min(static_cast<std::size_t>(r), v.size() - 1)];
    }
  }
  return out;
}

// The R factor of the dependent blocks: the blocks' own factors stacked and factored again.
Matrix dependence_of(const design::SummaryDesign& summary, const Matrix& x, const Vector& sums) {
  Matrix stacked;
  for (std::size_t b = 0; b + 1 < kBlockStarts.size(); ++b) {
    auto part = summary.dependence_factor(
        x.middleRows(kBlockStarts[b], kBlockStarts[b + 1] - kBlockStarts[b]), sums);
    EXPECT_TRUE(part.has_value());
    if (part->size() == 0) return Matrix();
    Matrix grown(stacked.rows() + part->rows(), part->cols());
    if (stacked.rows() > 0) grown.topRows(stacked.rows()) = stacked;
    grown.bottomRows(part->rows()) = *part;
    stacked = std::move(grown);
  }
  const Eigen::HouseholderQR<Matrix> qr(stacked);
  return qr.matrixQR().topRows(stacked.cols()).triangularView<Eigen::Upper>();
}

design::Design summary_design_of(const Matrix& x) {
  auto summary = design::SummaryDesign::create(terms(), distinct_columns(x));
  EXPECT_TRUE(summary.has_value());
  Vector sums = Vector::Zero(summary->raw_width());
  for (std::size_t b = 0; b + 1 < kBlockStarts.size(); ++b) {
    const Eigen::Index first = kBlockStarts[b];
    auto part = summary->raw_sums_and_maxima(x.middleRows(first, kBlockStarts[b + 1] - first));
    EXPECT_TRUE(part.has_value());
    sums += part->sums;
  }
  auto built = summary->design(sums, Vector(), dependence_of(*summary, x, sums));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

double max_relative(const Matrix& a, const Matrix& b) {
  return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

TEST(SummaryDesignTest, EqualsTheDesignOfAllRows) {
  const Matrix x = covariates();
  const design::Design design = summary_design_of(x);
  auto reference = design::additive_design(x, terms());
  ASSERT_TRUE(reference.has_value());
  auto rows = design.predictor.evaluate(x);
  ASSERT_TRUE(rows.has_value());
  EXPECT_LT(max_relative(*rows, reference->x), 1e-12);
  ASSERT_EQ(design.penalties.size(), reference->penalties.size());
  for (std::size_t k = 0; k < design.penalties.size(); ++k) {
    EXPECT_LT(max_relative(design.penalties[k], reference->penalties[k]), 1e-12);
    EXPECT_EQ(design.penalty_ranks[k], reference->penalty_ranks[k]);
  }
  EXPECT_EQ(design.null_space_dim, reference->null_space_dim);
  EXPECT_EQ(design.shared_blocks.size(), reference->shared_blocks.size());
}

TEST(SummaryDesignTest, RefusesUncoveredTerms) {
  const Matrix x = covariates();
  const std::vector<std::vector<design::TermSpec>> refused = {
      {design::CyclicTermSpec{0, 8, std::nullopt, {}}},
      {design::CrTermSpec{0, 8, design::ByOption{1, false}}},
  };
  for (const auto& t : refused) {
    EXPECT_FALSE(design::SummaryDesign::create(t, distinct_columns(x)).has_value());
  }
}

// A smooth nested in a tensor term and a linear term: the blocks' R factors combined by a tall QR
// free the tensor term of what s(x1) and x1 span, as the design of all rows does.
TEST(SummaryDesignTest, ResolvesNestedTermsFromTheBlocksFactors) {
  const Matrix x = covariates();
  const std::vector<design::TermSpec> nested = {
      design::CrTermSpec{1, 8}, design::TensorTermSpec{1, 2, 4, 4}, design::LinearTermSpec{0}};
  auto summary = design::SummaryDesign::create(nested, distinct_columns(x));
  ASSERT_TRUE(summary.has_value());
  Vector sums = Vector::Zero(summary->raw_width());
  for (std::size_t b = 0; b + 1 < kBlockStarts.size(); ++b) {
    sums += summary
                ->raw_sums_and_maxima(
                    x.middleRows(kBlockStarts[b], kBlockStarts[b + 1] - kBlockStarts[b]))
                ->sums;
  }
  EXPECT_FALSE(summary->design(sums).has_value());  // the factor is needed
  const Matrix r = dependence_of(*summary, x, sums);
  auto design = summary->design(sums, Vector(), r);
  ASSERT_TRUE(design.has_value());
  auto reference = design::additive_design(x, nested);
  ASSERT_TRUE(reference.has_value());
  ASSERT_EQ(design->x.cols(), reference->x.cols());
  EXPECT_LT(design->x.cols(), 1 + 7 + 15 + 1);
  auto rows = design->predictor.evaluate(x);
  ASSERT_TRUE(rows.has_value());
  EXPECT_LT(max_relative(*rows, reference->x), 1e-10);
}

struct StreamedCase {
  const char* name;
  StreamedFamily family;
  family::ModelFamily in_memory;
};

class StreamedFitTest : public ::testing::TestWithParam<StreamedCase> {};

TEST_P(StreamedFitTest, ReachesTheInMemoryFit) {
  const Matrix x = covariates();
  std::mt19937_64 rng(9);
  Vector y(kRows);
  for (Eigen::Index r = 0; r < kRows; ++r) {
    const double eta = std::sin(6.0 * x(r, 0)) + x(r, 1) * x(r, 2) + 0.3 * x(r, 3) - 0.5;
    const StreamedFamily& f = GetParam().family;
    if (std::holds_alternative<family::GaussianIdentity>(f)) {
      y[r] = eta + std::normal_distribution<double>(0.0, 0.3)(rng);
    } else if (std::holds_alternative<family::PoissonLog>(f) ||
               std::holds_alternative<family::QuasipoissonLog>(f)) {
      y[r] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
    } else if (std::holds_alternative<family::GammaLog>(f) ||
               std::holds_alternative<family::InverseGaussianLog>(f)) {
      // Gamma with shape 4 about the mean e^η, positive as both families need.
      y[r] = std::gamma_distribution<double>(4.0, std::exp(eta) / 4.0)(rng);
    } else if (std::holds_alternative<family::QuasibinomialLogit>(f)) {
      // Proportions out of 5 trials.
      y[r] = std::binomial_distribution<int>(5, 1.0 / (1.0 + std::exp(-2.0 * eta)))(rng) / 5.0;
    } else {
      y[r] = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-2.0 * eta)))(rng) ? 1.0 : 0.0;
    }
  }
  design::Design design = summary_design_of(x);
  const design::Predictor predictor = design.predictor;
  const RowPass pass = [&](const PassRequest& request) -> Result<PassSums> {
    PassSums total;
    for (std::size_t b = 0; b + 1 < kBlockStarts.size(); ++b) {
      const Eigen::Index first = kBlockStarts[b];
      const Eigen::Index rows = kBlockStarts[b + 1] - first;
      ZELKI_TRY(PassSums part,
                block_pass(GetParam().family, predictor, x.middleRows(first, rows),
                           y.segment(first, rows), std::nullopt, std::nullopt, request));
      total = add_pass_sums(std::move(total), part);
    }
    return total;
  };
  auto streamed = streamed_fit(GetParam().family, std::move(design), pass);
  ASSERT_TRUE(streamed.has_value());
  auto reference = fit_additive(GetParam().in_memory, terms(), x, y, std::nullopt);
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(streamed->n, reference->n);
  // The criterion is flat along some ρ here, where the two optima may stop 1e-3 apart in ρ
  // while the fitted predictors agree to rounding: η is held to 1e-8, β less tightly.
  auto rows = reference->predictor.evaluate(x);
  ASSERT_TRUE(rows.has_value());
  const Vector eta_streamed = *rows * streamed->beta;
  const Vector eta_reference = *rows * reference->beta;
  EXPECT_LT(max_relative(eta_streamed, eta_reference), 1e-8);
  EXPECT_LT(max_relative(streamed->beta, reference->beta), 1e-7);
  EXPECT_NEAR(streamed->reml_value, reference->reml_value, 1e-8 * std::abs(reference->reml_value));
  EXPECT_LT(max_relative(streamed->vcov, reference->vcov), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Families, StreamedFitTest,
    ::testing::Values(
        StreamedCase{"gaussian", family::GaussianIdentity{}, family::GaussianIdentity{}},
        StreamedCase{"poisson", family::PoissonLog{}, family::PoissonLog{}},
        StreamedCase{"binomial", family::BernoulliLogit{}, family::BernoulliLogit{}},
        StreamedCase{"quasipoisson", family::QuasipoissonLog{}, family::QuasipoissonLog{}},
        StreamedCase{"quasibinomial", family::QuasibinomialLogit{}, family::QuasibinomialLogit{}},
        StreamedCase{"gamma", family::GammaLog{}, family::GammaLog{}},
        StreamedCase{"inverse_gaussian", family::InverseGaussianLog{},
                     family::InverseGaussianLog{}}),
    [](const ::testing::TestParamInfo<StreamedCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace zelki::fit
