// The negative binomial, scaled-t and Tweedie families as plug-ins of the joint criterion: each
// maps θ to its shape values, fits by PIRLS with those values fixed and supplies its saturated
// term and per-row quantities.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "common/eigen.hpp"
#include "family/family.hpp"
#include "family/negbin.hpp"
#include "family/tweedie.hpp"
#include "score/shape_aware.hpp"

namespace zelki::score {

// The data a PIRLS-fitted shape family borrows for the whole fit: nothing is copied per
// evaluation.
struct ShapeData {
  const Matrix* x = nullptr;                 // n×p model matrix
  const design::LocalRows* local = nullptr;  // the same rows in local form, when they have one
  std::span<const Matrix> penalties;         // S₁ … S_m, one ρ each at the head of θ
  const Vector* y = nullptr;                 // response
  const Vector* weights = nullptr;           // prior weights; nullptr means all ones
  const Vector* offset = nullptr;            // known part of η; nullptr means none
  std::size_t max_iter = 50;
  double tol = 1e-9;
};

// The last few values of a function of the shape values. An evaluation with its Hessian scores
// several fits at the same shape values (those that move only ρ), and l₀ depends on the shape
// values alone, so each distinct point is summed once.
class SaturatedMemo {
 public:
  template <class Compute>
  double get(double a, double b, Compute compute) const {
    for (const Entry& e : entries_) {
      if (e.filled && e.a == a && e.b == b) return e.value;
    }
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    slot = Entry{a, b, compute(), true};
    return slot.value;
  }

 private:
  struct Entry {
    double a = 0.0;
    double b = 0.0;
    double value = 0.0;
    bool filled = false;
  };
  // Central point, and the two shape-perturbed points of each shape coordinate.
  mutable std::array<Entry, 8> entries_{};
  mutable std::size_t next_ = 0;
};

// θ = (ρ₁ … ρ_m, ln θ_nb).
class NegbinShapeFamily final : public ShapeFamily {
 public:
  explicit NegbinShapeFamily(ShapeData data) : data_(data) {}
  std::size_t shape_count() const override { return 1; }
  Result<inner::InnerFit> fit(const Vector& theta, const Vector* start_eta) const override;
  double saturated(const Vector& theta) const override;
  bool has_row_terms() const override { return true; }
  void row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const override;
  static family::NegbinLog family_at(const Vector& theta);

 private:
  ShapeData data_;
  SaturatedMemo memo_;
  // The distinct responses and their counts, formed at the first l₀.
  mutable std::optional<family::ResponseCounts> counts_;
};

// θ = (ρ₁ … ρ_m, ln σ², ln(ν − 2)).
class TdistShapeFamily final : public ShapeFamily {
 public:
  explicit TdistShapeFamily(ShapeData data) : data_(data) {}
  std::size_t shape_count() const override { return 2; }
  Result<inner::InnerFit> fit(const Vector& theta, const Vector* start_eta) const override;
  double saturated(const Vector& theta) const override;
  bool has_row_terms() const override { return true; }
  void row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const override;
  static family::TdistIdentity family_at(const Vector& theta);

 private:
  ShapeData data_;
};

// θ = (ρ₁ … ρ_m, ln φ, logit(p − 1)), with the bounds of the Tweedie transform. φ is the dispersion
// of the criterion.
class TweedieShapeFamily final : public ShapeFamily {
 public:
  explicit TweedieShapeFamily(ShapeData data) : data_(data) {}
  std::size_t shape_count() const override { return 2; }
  Result<inner::InnerFit> fit(const Vector& theta, const Vector* start_eta) const override;
  double scale(const Vector& theta) const override;
  double saturated(const Vector& theta) const override;
  // Along ln φ and along p's coordinate, from the pass that sums l₀ itself.
  std::optional<double> saturated_derivative(const Vector& theta, std::size_t s) const override;
  bool has_row_terms() const override { return true; }
  void row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const override;
  // The unit deviance and its η-derivatives read p, not φ (θ = (ρ, ln φ, p's coordinate)).
  bool row_terms_read(std::size_t s) const override { return s != 0; }
  // Their derivatives in p's coordinate in closed form (zero in ln φ).
  bool row_term_derivatives(const Vector& theta, const Vector& mu,
                            std::vector<RowTerms>& out) const override;
  static family::TweedieLog family_at(const Vector& theta);

 private:
  // One pass over the responses at (φ, p), its three results kept in the three memos.
  family::TweedieSaturated saturated_pass(double phi, double p) const;

  ShapeData data_;
  SaturatedMemo memo_;
  SaturatedMemo slope_memo_;    // ∂/∂ln φ
  SaturatedMemo p_slope_memo_;  // ∂/∂p
};

}  // namespace zelki::score
