#include "outer/scalar_minimum.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/assert.hpp"

namespace zelki::outer {

namespace {

// The golden ratio φ = (1 + √5)/2 grows the bracket; 1 − 1/φ = (3 − √5)/2 is the fraction of the
// larger side taken by a golden-section step.
constexpr double kGrowth = 1.6180339887498949;
constexpr double kGoldenFraction = 0.3819660112501051;

struct Point {
  double t = 0.0;
  double f = 0.0;
};

}  // namespace

Result<ScalarMinimum> minimise_scalar(const ScalarFunction& f, double start,
                                      const ScalarMinimumOptions& options) {
  ZELKI_ASSERT(options.lower <= start && start <= options.upper && options.tol > 0.0,
               "minimise_scalar: start outside the bounds or tolerance not positive");
  std::size_t evaluations = 0;
  const auto evaluate = [&](double t) -> Result<Point> {
    ++evaluations;
    ZELKI_TRY(const double value, f(t));
    return Point{t, std::isnan(value) ? HUGE_VAL : value};
  };
  const auto clamp = [&](double t) { return std::clamp(t, options.lower, options.upper); };
  const auto finish = [&](const Point& p, ScalarTermination why) {
    return ScalarMinimum{p.t, p.f, evaluations, why};
  };

  // Bracket: a and b with f(b) ≤ f(a); step beyond b, away from a, by growing multiples of
  // b − a until f rises at c. Then a < b < c (or the reverse) with f(b) below both ends.
  ZELKI_TRY(Point a, evaluate(start));
  double first = clamp(start + options.initial_step);
  if (first == start) first = clamp(start - options.initial_step);
  ZELKI_TRY(Point b, evaluate(first));
  if (b.f > a.f) std::swap(a, b);
  Point c;
  for (;;) {
    const double next = clamp(b.t + kGrowth * (b.t - a.t));
    if (next == b.t) return finish(b, ScalarTermination::kAtBound);
    if (evaluations >= options.max_evaluations) {
      return finish(b, ScalarTermination::kEvaluationLimit);
    }
    ZELKI_TRY(c, evaluate(next));
    if (c.f > b.f) break;
    a = b;
    b = c;
  }

  // Brent: x holds the least value found, w the second least, v the previous w. A parabola
  // through x, w, v proposes the next trial when it falls inside the bracket and moves by less
  // than half the step before last (so the steps shrink at least geometrically); otherwise a
  // golden-section step into the larger side. The parabola is tried from the first iteration,
  // since the bracket's three points are already known.
  double lo = std::min(a.t, c.t);
  double hi = std::max(a.t, c.t);
  Point x = b;
  Point w = a.f <= c.f ? a : c;
  Point v = a.f <= c.f ? c : a;
  double step = 0.0;             // the last step taken
  double step_before = hi - lo;  // the step before it
  for (;;) {
    const double mid = 0.5 * (lo + hi);
    const double tol = options.tol;
    if (std::abs(x.t - mid) <= 2.0 * tol - 0.5 * (hi - lo)) {
      return finish(x, ScalarTermination::kConverged);
    }
    if (evaluations >= options.max_evaluations) {
      return finish(x, ScalarTermination::kEvaluationLimit);
    }
    bool parabolic = false;
    if (std::abs(step_before) > tol && std::isfinite(x.f) && std::isfinite(w.f) &&
        std::isfinite(v.f)) {
      // Vertex of the parabola through (x, w, v): x + p/q.
      const double r = (x.t - w.t) * (x.f - v.f);
      double q = (x.t - v.t) * (x.f - w.f);
      double p = (x.t - v.t) * q - (x.t - w.t) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::abs(q);
      if (std::abs(p) < std::abs(0.5 * q * step_before) && p > q * (lo - x.t) &&
          p < q * (hi - x.t)) {
        step_before = step;
        step = p / q;
        // Keep trials at least tol inside the bracket's ends.
        const double u = x.t + step;
        if (u - lo < 2.0 * tol || hi - u < 2.0 * tol) step = mid >= x.t ? tol : -tol;
        parabolic = true;
      }
    }
    if (!parabolic) {
      step_before = x.t >= mid ? lo - x.t : hi - x.t;
      step = kGoldenFraction * step_before;
    }
    // No trial closer than tol to x: f cannot resolve a finer difference.
    const double t = std::abs(step) >= tol ? x.t + step : x.t + std::copysign(tol, step);
    ZELKI_TRY(const Point u, evaluate(t));
    if (u.f <= x.f) {
      (u.t >= x.t ? lo : hi) = x.t;
      v = w;
      w = x;
      x = u;
    } else {
      (u.t < x.t ? lo : hi) = u.t;
      if (u.f <= w.f || w.t == x.t) {
        v = w;
        w = u;
      } else if (u.f <= v.f || v.t == x.t || v.t == w.t) {
        v = u;
      }
    }
  }
}

}  // namespace zelki::outer
