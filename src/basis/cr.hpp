// Cubic regression spline basis: natural cubic spline interpolants of unit values at the knots,
// continued linearly outside the knot range, and their integrated squared second derivative.
//
// All arithmetic is done in the unit coordinate u = (t − κ_0)/(κ_{k−1} − κ_0), which maps the
// knots onto [0, 1]. The basis functions are invariant under an affine change of units, so the
// basis values depend on u alone and are the same for x in metres or in nanometres; working in
// t itself would make the cubic coefficients scale like span⁻³ and underflow (or overflow) once
// the span leaves roughly 10^±100.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "common/row_buffer.hpp"

namespace zelki::basis {

class CrBasis {
 public:
  // Validates a knot vector: at least 3 knots, strictly increasing, spanning a finite range, and
  // still strictly increasing once mapped to the unit coordinate.
  static Result<CrBasis> from_knots(Vector knots);

  const Vector& knots() const { return knots_; }
  std::size_t k() const { return static_cast<std::size_t>(knots_.size()); }

  // n×k basis matrix at the values of column 0 of x.
  Matrix evaluate(const Matrix& x) const;
  // n×k basis matrix at the given values.
  Matrix evaluate_values(const Eigen::Ref<const Vector>& values) const;

  // Exactly one k×k penalty, Dᵀ B⁻¹ D, in the units of the knots: ∫ f''(t)² dt. It scales like
  // span⁻³ and so is not representable for every knot span; see unit_penalty.
  std::vector<Matrix> penalties() const;

  // The same penalty up to the positive factor span³: ∫ f''(u)² du in the unit coordinate. Its
  // entries are of order k³ whatever the units of the covariate; designs that normalise the
  // penalty's scale anyway use this one.
  Matrix unit_penalty() const;

  // The basis in factored form b(t)ᵀ = l(t)ᵀ M. A natural cubic spline on [κ_j, κ_{j+1}] is
  // fixed by its values f and second derivatives γ at the two knots,
  //   f(t) = A f_j + C f_{j+1} + (A³ − A) h²/6 γ_j + (C³ − C) h²/6 γ_{j+1},
  // A = (κ_{j+1} − t)/h, C = 1 − A, and beyond the end knots it continues along its end tangent,
  // which the same four knot quantities fix. So l(t) has kLocalWidth nonzeros among the 2k
  // coordinates (f_0 … f_{k−1}, γ_0 … γ_{k−1}), and M = [I; Γ] (2k×k) maps the cardinal
  // functions' coefficients to those coordinates, Γ the second derivatives at the knots.
  static constexpr Eigen::Index kLocalWidth = 4;
  Matrix local_map() const;
  // The kLocalWidth coordinates and weights of l(t): f_j, f_{j+1}, γ_j, γ_{j+1} of the interval
  // t falls in (the end interval beyond the knots); NaN weights for a NaN t.
  void local_row(double t, Eigen::Index* index, double* weight) const;

 private:
  // Γ without its zero end rows: the natural splines' second derivatives at the interior
  // knots, (k−2)×k, in the unit coordinate.
  Matrix interior_second_derivatives() const;
  CrBasis(Vector knots, Vector unit_knots)
      : knots_(std::move(knots)), unit_knots_(std::move(unit_knots)) {}
  // u = (t − κ_0)/span: the same expression for knots and for evaluation points, so that a value
  // equal to a knot lands exactly on its unit knot.
  double to_unit(double t) const;
  Vector knots_;
  Vector unit_knots_;  // the knots in the unit coordinate: 0 = u_0 < … < u_{k−1} = 1
};

// Values closer than this fraction of the column's range (max − min) to the last kept value
// count as ties when knots are placed. Relative, so that rescaling a column never turns distinct
// values into ties or the reverse.
inline constexpr double kRelativeTieGap = 1e-12;

// The values in ascending order (−0 before +0), by a radix sort of parts on the fit's threads.
// Holds one buffer of the column's length while it runs (three when it falls back to the sort on
// all bits: a column with non-finite values, or one whose values crowd into a few buckets).
using SortedValues = std::vector<double, RowBufferAllocator<double>>;
SortedValues sorted_values(const Eigen::Ref<const Vector>& values);

// The values in ascending order with ties merged (a value is kept when it lies more than
// kRelativeTieGap·(max − min) above the last kept value). NaN values must not be present.
std::vector<double> distinct_values(const Eigen::Ref<const Vector>& values);

// True when distinct_values(values) is sure to hold at least `count` values, judged from a
// sample of the rows without sorting the column; false means "not known", not "fewer". Every
// value must be finite.
bool has_distinct_values(const Eigen::Ref<const Vector>& values, std::size_t count);

// The largest basis size accepted: a k×k penalty of this size already takes 80 GB, so anything
// larger is a mistaken argument rather than a model.
inline constexpr std::size_t kMaxBasisSize = 100000;

// k knots at interpolated quantiles of the distinct values (evenly spaced when there are fewer
// distinct values than knots), validated. Fails before any allocation of size k when k exceeds
// kMaxBasisSize.
Result<CrBasis> place_knots(const Eigen::Ref<const Vector>& values, std::size_t k);

// The same from the values already sorted ascending, read in place.
Result<CrBasis> place_knots_sorted(std::span<const double> sorted, std::size_t k);

}  // namespace zelki::basis
