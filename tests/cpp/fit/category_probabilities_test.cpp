// Category probabilities against the ordered logistic model written out directly, their
// intervals against a brute-force search of the probability over the η interval, and the
// families that have no categories.
#include "fit/category_probabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "fit/inference.hpp"

namespace zelki::fit {
namespace {

// η = β₀ + β_m at the level m of column 0: an intercept and six indicators, so that η takes the
// values 0.3 + {−6, −2, −1, 0.4, 1.5, 7}, inside, between and far beyond the cut points.
FittedGam level_model(family::FittedFamily family, family::LinkKind link) {
  FittedGam model;
  model.predictor.variant = design::RePredictor{{0.0, 1.0, 2.0, 3.0, 4.0, 5.0}};
  model.beta = Vector{{0.3, -6.0, -2.0, -1.0, 0.4, 1.5, 7.0}};
  Matrix v = Matrix::Identity(7, 7) * 0.3;
  v(0, 0) = 0.05;
  v.block(1, 1, 6, 6).diagonal() = Vector{{0.2, 1.5, 0.01, 0.4, 2.0, 0.6}};
  model.vcov = v;
  model.link_kind = link;
  model.family = std::move(family);
  return model;
}

const Vector kCutPoints{{-1.0, 0.2, 0.5, 2.5}};  // K = 5 categories
const Matrix kLevels{{0.0}, {1.0}, {2.0}, {3.0}, {4.0}, {5.0}};

// P(y ≤ j) = 1/(1 + exp(η − α_j)), differenced, as the model is usually written.
double direct_probability(double eta, Eigen::Index j) {
  const auto cumulative = [&](Eigen::Index c) {
    if (c == 0) return 0.0;
    if (c > kCutPoints.size()) return 1.0;
    return 1.0 / (1.0 + std::exp(eta - kCutPoints[c - 1]));
  };
  return cumulative(j) - cumulative(j - 1);
}

TEST(CategoryProbabilitiesTest, OrderedCategoriesFollowTheCumulativeLogisticModel) {
  const FittedGam model = level_model(family::fitted::Ocat{kCutPoints}, family::LinkKind::Identity);
  const auto p = predict_proba(model, kLevels);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->rows(), 6);
  ASSERT_EQ(p->cols(), 5);
  const Vector eta = *predict(model, kLevels);
  for (Eigen::Index i = 0; i < p->rows(); ++i) {
    // Each entry is a difference of two values in [0, 1], so rounding bounds the row sum by a
    // few ulps per category.
    EXPECT_NEAR(p->row(i).sum(), 1.0, 1e-14) << i;
    for (Eigen::Index j = 1; j <= 5; ++j) {
      EXPECT_GE((*p)(i, j - 1), 0.0);
      // The direct differences cancel where both tails are small; 1e-15 absolute is their
      // rounding near probabilities of order 1.
      EXPECT_NEAR((*p)(i, j - 1), direct_probability(eta[i], j), 1e-15) << i << ", " << j;
    }
  }
}

TEST(CategoryProbabilitiesTest, IntervalIsTheImageOfTheLinkInterval) {
  const FittedGam model = level_model(family::fitted::Ocat{kCutPoints}, family::LinkKind::Identity);
  const double level = 0.9;
  const auto band = predict_proba_ci(model, kLevels, level);
  ASSERT_TRUE(band.has_value());
  const auto eta = *predict_ci(model, kLevels, level, PredictionScale::kLink);
  EXPECT_EQ(band->fit, *predict_proba(model, kLevels));
  constexpr int kGrid = 20001;
  for (Eigen::Index i = 0; i < kLevels.rows(); ++i) {
    for (Eigen::Index j = 1; j <= 5; ++j) {
      // The least and greatest probability over a fine grid of η in [lo, hi]: the interval must
      // contain both, and exceed them by no more than the grid's resolution allows (P_j changes
      // by at most 1/4 per unit of η).
      double least = 1.0;
      double greatest = 0.0;
      for (int g = 0; g < kGrid; ++g) {
        const double e = eta.lo[i] + (eta.hi[i] - eta.lo[i]) * g / (kGrid - 1);
        least = std::min(least, direct_probability(e, j));
        greatest = std::max(greatest, direct_probability(e, j));
      }
      const double resolution = 0.25 * (eta.hi[i] - eta.lo[i]) / (kGrid - 1) + 1e-15;
      EXPECT_NEAR(band->lo(i, j - 1), least, 1e-15) << i << ", " << j;
      EXPECT_LE(band->hi(i, j - 1), greatest + resolution) << i << ", " << j;
      EXPECT_GE(band->hi(i, j - 1), greatest - 1e-15) << i << ", " << j;
      EXPECT_LE(band->lo(i, j - 1), band->fit(i, j - 1));
      EXPECT_GE(band->hi(i, j - 1), band->fit(i, j - 1));
    }
  }
}

// A binomial model is the two-category case: (1 − μ, μ), its interval the response interval of μ
// and its complement, with or without the family recorded (a model saved before it was).
TEST(CategoryProbabilitiesTest, BinomialModelsGiveTheTwoOutcomes) {
  FittedGam model = level_model(family::fitted::Binomial{}, family::LinkKind::Logit);
  const auto mu = *predict_ci(model, kLevels, 0.95, PredictionScale::kResponse);
  for (const bool recorded : {true, false}) {
    if (!recorded) model.family.reset();
    const auto band = predict_proba_ci(model, kLevels, 0.95);
    ASSERT_TRUE(band.has_value());
    ASSERT_EQ(band->fit.cols(), 2);
    for (Eigen::Index i = 0; i < kLevels.rows(); ++i) {
      EXPECT_NEAR(band->fit(i, 1), mu.mean[i], 1e-15);
      EXPECT_NEAR(band->fit(i, 0), 1.0 - mu.mean[i], 1e-15);
      EXPECT_NEAR(band->lo(i, 1), mu.lo[i], 1e-15);
      EXPECT_NEAR(band->hi(i, 1), mu.hi[i], 1e-15);
      EXPECT_NEAR(band->lo(i, 0), 1.0 - mu.hi[i], 1e-15);
      EXPECT_NEAR(band->hi(i, 0), 1.0 - mu.lo[i], 1e-15);
    }
  }
}

std::string message_of(const Result<Matrix>& result) {
  if (result.has_value()) return "(no error)";
  return std::get<InvalidParameter>(result.error()).message;
}

TEST(CategoryProbabilitiesTest, ModelsWithoutCategoriesAreRefused) {
  const FittedGam poisson = level_model(family::fitted::Poisson{}, family::LinkKind::Log);
  EXPECT_EQ(message_of(predict_proba(poisson, kLevels)),
            "predict_proba needs an ordered-categorical or binomial model, not a poisson model");
  FittedGam unrecorded = level_model(family::fitted::Gaussian{}, family::LinkKind::Identity);
  unrecorded.family.reset();
  EXPECT_NE(message_of(predict_proba(unrecorded, kLevels)).find("saved without its family"),
            std::string::npos);
  const FittedGam ocat = level_model(family::fitted::Ocat{kCutPoints}, family::LinkKind::Identity);
  for (const double level : {0.0, 1.0}) {
    EXPECT_FALSE(predict_proba_ci(ocat, kLevels, level).has_value()) << level;
  }
}

}  // namespace
}  // namespace zelki::fit
