#include "basis/cr.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/parallel.hpp"

namespace zelki::basis {

namespace {

// Per-interval cubic coefficients of the k cardinal natural splines:
// on interval i, function j is a(i,j) + b(i,j) δ + c(i,j) δ² + d(i,j) δ³ with δ = t − κ_i.
struct SplineTables {
  Matrix a, b, c, d;              // (k−1)×k
  Vector v_lo, s_lo, v_hi, s_hi;  // boundary values and slopes, length k
};

// The tables of the cardinal splines on the given (unit) knots.
SplineTables natural_spline_tables(const Vector& knots) {
  const Eigen::Index k = knots.size();
  const Eigen::Index m = k - 1;  // intervals
  Vector h(m);
  for (Eigen::Index i = 0; i < m; ++i) h[i] = knots[i + 1] - knots[i];

  SplineTables t{Matrix::Zero(m, k), Matrix::Zero(m, k), Matrix::Zero(m, k), Matrix::Zero(m, k),
                 Vector::Zero(k),    Vector::Zero(k),    Vector::Zero(k),    Vector::Zero(k)};
  Vector y(k), alpha(k), l(k), mu(k), z(k), c(k);
  for (Eigen::Index j = 0; j < k; ++j) {
    y.setZero();
    y[j] = 1.0;
    // Tridiagonal system of the natural spline's second-derivative coefficients c (c_0 = c_{k−1} =
    // 0).
    alpha.setZero();
    for (Eigen::Index i = 1; i < k - 1; ++i) {
      alpha[i] = 3.0 * (y[i + 1] - y[i]) / h[i] - 3.0 * (y[i] - y[i - 1]) / h[i - 1];
    }
    l[0] = 1.0;
    mu[0] = 0.0;
    z[0] = 0.0;
    for (Eigen::Index i = 1; i < k - 1; ++i) {
      l[i] = 2.0 * (h[i - 1] + h[i]) - h[i - 1] * mu[i - 1];
      mu[i] = h[i] / l[i];
      z[i] = (alpha[i] - h[i - 1] * z[i - 1]) / l[i];
    }
    l[k - 1] = 1.0;
    z[k - 1] = 0.0;
    c[k - 1] = 0.0;
    for (Eigen::Index i = k - 2; i >= 0; --i) c[i] = z[i] - mu[i] * c[i + 1];
    for (Eigen::Index i = 0; i < m; ++i) {
      t.a(i, j) = y[i];
      t.b(i, j) = (y[i + 1] - y[i]) / h[i] - h[i] * (c[i + 1] + 2.0 * c[i]) / 3.0;
      t.c(i, j) = c[i];
      t.d(i, j) = (c[i + 1] - c[i]) / (3.0 * h[i]);
    }
    t.v_lo[j] = y[0];
    t.s_lo[j] = t.b(0, j);
    t.v_hi[j] = y[k - 1];
    const double hl = h[m - 1];
    t.s_hi[j] = 3.0 * t.d(m - 1, j) * hl * hl + 2.0 * t.c(m - 1, j) * hl + t.b(m - 1, j);
  }
  return t;
}

// The order sorted_values gives: ascending, with −0 before +0 (equal values, one distinct value).
// A lambda, so that the sorts and merges that take it inline it.
constexpr auto sorts_before = [](double l, double r) {
  return l < r || (l == r && std::signbit(l) && !std::signbit(r));
};

// `out` in ascending order. A least-significant-digit radix sort on the order-preserving integer
// image of the doubles, linear in n for any values: the fallback of radix_sorted.
void sort_by_bits(SortedValues& out) {
  const std::size_t n = out.size();
  constexpr std::uint64_t kSignBit = 1ULL << 63;
  std::vector<std::uint64_t, RowBufferAllocator<std::uint64_t>> keys(n), scratch(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &out[i], sizeof bits);
    // Negative values: flip every bit (larger magnitude sorts first); others: set the sign bit.
    keys[i] = (bits & kSignBit) ? ~bits : (bits | kSignBit);
  }
  // Digits of 11 bits: 2048 buckets a pass keep the counts and the scatter's open write
  // positions in the first-level cache, where 16-bit digits would scatter over 65536 of them. The
  // counts of every pass come from one read of the keys, and a pass whose digit is the same in
  // every key (the exponent bits of values of one sign and scale) moves nothing and is skipped.
  constexpr int kDigitBits = 11;
  constexpr int kPasses = (64 + kDigitBits - 1) / kDigitBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  std::vector<std::size_t> counts(kPasses * kBuckets, 0);
  for (const std::uint64_t key : keys) {
    for (int pass = 0; pass < kPasses; ++pass) {
      ++counts[pass * kBuckets + ((key >> (pass * kDigitBits)) & (kBuckets - 1))];
    }
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    std::size_t* count = &counts[pass * kBuckets];
    if (std::find(count, count + kBuckets, n) != count + kBuckets) continue;
    std::size_t total = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t here = count[b];
      count[b] = total;
      total += here;
    }
    const int shift = pass * kDigitBits;
    for (const std::uint64_t key : keys) scratch[count[(key >> shift) & (kBuckets - 1)]++] = key;
    keys.swap(scratch);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i];
    const std::uint64_t bits = (key & kSignBit) ? (key & ~kSignBit) : ~key;
    std::memcpy(&out[i], &bits, sizeof bits);
  }
}

// Values in ascending order (−0 before +0) by comparison, for short runs: insertion when few,
// std::sort otherwise, and nothing when they are in order already.
void order_run(double* first, double* last) {
  constexpr std::ptrdiff_t kInsertion = 16;
  if (last - first < 2 || std::is_sorted(first, last, sorts_before)) return;
  if (last - first > kInsertion) {
    std::sort(first, last, sorts_before);
    return;
  }
  for (double* i = first + 1; i < last; ++i) {
    const double v = *i;
    double* j = i;
    for (; j > first && sorts_before(v, *(j - 1)); --j) *j = *(j - 1);
    *j = v;
  }
}

// Bits of κ the first scatter sorts on: 2048 buckets keep its counts and open write positions
// in the first-level cache.
constexpr int kBucketBits = 11;
// The most bits of κ a bucket's own counting sort takes (65536 counts).
constexpr int kMaxDigitBits = 16;

// Sorts a bucket of m values that share κ's top kBucketBits bits, in place, by a counting sort on
// the next bits of κ, about log₂ m of them so that the counts are about as many as the values,
// through `scratch`; then each run of one digit that is out of order is sorted by comparison:
// runs of ties, or of values closer than the bits taken tell apart, one or two values long for
// values spread over the bucket.
template <class Position>
void sort_bucket(double* first, std::size_t m, const Position& position,
                 std::vector<double>& scratch, std::vector<std::size_t>& counts) {
  constexpr std::size_t kDirect = 16;
  if (m <= kDirect) {
    order_run(first, first + m);
    return;
  }
  int bits = 1;
  while ((std::size_t{1} << bits) < m && bits < kMaxDigitBits) ++bits;
  const int shift = 32 - kBucketBits - bits;
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  counts.assign(std::size_t{1} << bits, 0);
  for (std::size_t i = 0; i < m; ++i) ++counts[(position(first[i]) >> shift) & mask];
  std::size_t total = 0;
  for (std::size_t& count : counts) {
    const std::size_t here = count;
    count = total;
    total += here;
  }
  scratch.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double v = first[i];
    scratch[counts[(position(v) >> shift) & mask]++] = v;
  }
  // Each digit's count now ends its run.
  std::size_t run = 0;
  for (const std::size_t end : counts) {
    if (end - run > 1) order_run(scratch.data() + run, scratch.data() + end);
    run = end;
  }
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(m), first);
}

// The values in ascending order (−0 before +0).
//
// A column of a fit's data is mostly spread over its range, and then 32 bits of its position in
// the range, κ(v) = ⌊(v − min)·(2³² − 256)/(max − min)⌋, already tell its values apart. κ never
// decreases as v grows (a difference and a product by a positive constant, each rounded, keep
// the order). So one scatter of the doubles on κ's top 11 bits puts them in 2048 buckets in
// order, and each bucket, a few hundred values for 10⁶ rows, is then sorted in cache on the
// next bits of κ, with runs of equal digits sorted by comparison (see sort_bucket). That is one
// scatter over the whole column instead of the six of a radix sort on all 64 bits of the
// doubles' integer image, and the order is the same total order.
//
// When an eighth of the values or more share κ's top bits (a cluster far narrower than the
// range, a column of few levels) or the values are not all finite, the radix sort on all 64
// bits, linear whatever the values, is taken instead.
SortedValues radix_sorted(const Eigen::Ref<const Vector>& values) {
  const auto n = static_cast<std::size_t>(values.size());
  constexpr std::size_t kSmall = 2048;  // below this a comparison sort is as fast
  SortedValues out(n);
  double lo = n > 0 ? values[0] : 0.0;
  double hi = lo;
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[static_cast<Eigen::Index>(i)];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    finite = finite && std::isfinite(v);
  }
  const auto copied = [&values, &out, n]() -> SortedValues& {
    for (std::size_t i = 0; i < n; ++i) out[i] = values[static_cast<Eigen::Index>(i)];
    return out;
  };
  if (n < kSmall) {
    copied();
    std::sort(out.begin(), out.end(), sorts_before);
    return out;
  }
  static constexpr double kTop = 4294967040.0;  // 2³² − 256: κ's product stays below 2³²
  const double range = hi - lo;
  const double scale = kTop / range;
  // (A range of a few subnormals has no finite scale.)
  if (!finite || !(range > 0.0) || !std::isfinite(range) || !std::isfinite(scale)) {
    sort_by_bits(copied());
    return out;
  }
  const auto position = [lo, scale](double v) {
    return static_cast<std::uint32_t>(std::min((v - lo) * scale, kTop));
  };
  constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  constexpr int kBucketShift = 32 - kBucketBits;
  std::vector<std::size_t> next(kBuckets, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++next[position(values[static_cast<Eigen::Index>(i)]) >> kBucketShift];
  }
  if (*std::max_element(next.begin(), next.end()) > n / 8) {
    sort_by_bits(copied());
    return out;
  }
  std::vector<std::size_t> start(kBuckets + 1, n);
  std::size_t total = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    start[b] = total;
    total += next[b];
    next[b] = start[b];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[static_cast<Eigen::Index>(i)];
    out[next[position(v) >> kBucketShift]++] = v;
  }
  std::vector<double> scratch;
  std::vector<std::size_t> counts;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    sort_bucket(out.data() + start[b], start[b + 1] - start[b], position, scratch, counts);
  }
  return out;
}

// How many of the merge of a and b's first k values come from a: the split at which every value
// taken from a comes before every value left in b and the reverse (a first among equal values,
// as std::merge takes them), found by bisection.
template <class Before>
std::size_t merge_split(std::size_t k, const SortedValues& a, const SortedValues& b,
                        const Before& before) {
  std::size_t lo = k > b.size() ? k - b.size() : 0;
  std::size_t hi = std::min(k, a.size());
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2;
    const std::size_t j = k - i;
    if (j > 0 && i < a.size() && !before(b[j - 1], a[i])) {
      lo = i + 1;  // a[i] comes no later than b[j − 1]: it belongs to the first k
    } else {
      hi = i;
    }
  }
  return lo;
}

// std::merge of a and b into out (sized to hold both), its output cut into `parts` equal spans
// merged at once. Values that neither comes before are the same double, so the result is that
// of one merge.
template <class Before>
void parallel_merge(const SortedValues& a, const SortedValues& b, SortedValues& out,
                    const Before& before, Eigen::Index parts) {
  const std::size_t total = a.size() + b.size();
  const auto span_start = [&](Eigen::Index part) {
    return static_cast<std::size_t>(part) * total / static_cast<std::size_t>(parts);
  };
  parallel::for_each(parts, [&](Eigen::Index part) {
    const std::size_t first = span_start(part);
    const std::size_t last = span_start(part + 1);
    const std::size_t a_first = merge_split(first, a, b, before);
    const std::size_t a_last = merge_split(last, a, b, before);
    const auto signed_offset = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
    std::merge(a.begin() + signed_offset(a_first), a.begin() + signed_offset(a_last),
               b.begin() + signed_offset(first - a_first), b.begin() + signed_offset(last - a_last),
               out.begin() + signed_offset(first), before);
  });
}

}  // namespace

// The column is cut into one part per thread allowed: the parts are sorted at once and merged.
// The merge orders −0 before +0 as the radix sort does, so the result does not depend on the
// number of parts.
SortedValues sorted_values(const Eigen::Ref<const Vector>& values) {
  const Eigen::Index n = values.size();
  const auto parts = std::min<Eigen::Index>(static_cast<Eigen::Index>(parallel::thread_count()),
                                            n / parallel::RowGroups::kMinRows);
  if (parts <= 1) return radix_sorted(values);
  std::vector<SortedValues> sorted(static_cast<std::size_t>(parts));
  parallel::for_each(parts, [&](Eigen::Index part) {
    const Eigen::Index first = part * n / parts;
    const Eigen::Index last = (part + 1) * n / parts;
    sorted[static_cast<std::size_t>(part)] = radix_sorted(values.segment(first, last - first));
  });
  SortedValues out = std::move(sorted[0]);
  SortedValues merged;
  for (std::size_t part = 1; part < sorted.size(); ++part) {
    merged.resize(out.size() + sorted[part].size());
    parallel_merge(out, sorted[part], merged, sorts_before, parts);
    out.swap(merged);
  }
  return out;
}

Result<CrBasis> CrBasis::from_knots(Vector knots) {
  if (knots.size() < 3) {
    return InvalidParameter{"CR spline needs k ≥ 3 (got " + std::to_string(knots.size()) + ")"};
  }
  for (Eigen::Index i = 1; i < knots.size(); ++i) {
    if (!(knots[i] > knots[i - 1])) {
      return InvalidParameter{"CR spline knots must be strictly increasing"};
    }
  }
  const Eigen::Index k = knots.size();
  const double span = knots[k - 1] - knots[0];
  if (!std::isfinite(span)) return InvalidParameter{"CR spline knots must span a finite range"};
  // Knots that differ in t but coincide once divided by the span (a gap below the rounding of the
  // span) would give intervals of width 0 in the unit coordinate.
  Vector unit(k);
  for (Eigen::Index i = 0; i < k; ++i) unit[i] = (knots[i] - knots[0]) / span;
  for (Eigen::Index i = 1; i < k; ++i) {
    if (!(unit[i] > unit[i - 1])) {
      return InvalidParameter{"CR spline knots must be strictly increasing"};
    }
  }
  return CrBasis(std::move(knots), std::move(unit));
}

double CrBasis::to_unit(double t) const {
  const Eigen::Index k = knots_.size();
  return (t - knots_[0]) / (knots_[k - 1] - knots_[0]);
}

std::vector<double> distinct_values(const Eigen::Ref<const Vector>& values) {
  const SortedValues sorted = sorted_values(values);
  std::vector<double> distinct;
  if (sorted.empty()) return distinct;
  // When max − min overflows, the gap is formed as a difference of scaled ends instead, which
  // stays finite. (A constant column must get a gap of exactly 0, which the first form gives and
  // the second, once contracted into a fused multiply-add, need not.)
  const double range = sorted.back() - sorted.front();
  const double gap = std::isfinite(range)
                         ? kRelativeTieGap * range
                         : kRelativeTieGap * sorted.back() - kRelativeTieGap * sorted.front();
  for (double v : sorted) {
    if (distinct.empty() || v - distinct.back() > gap) distinct.push_back(v);
  }
  return distinct;
}

bool has_distinct_values(const Eigen::Ref<const Vector>& values, std::size_t count) {
  const Eigen::Index n = values.size();
  if (n == 0 || count == 0) return count == 0;
  const double lo = values.minCoeff();
  const double hi = values.maxCoeff();
  const double range = hi - lo;
  if (!std::isfinite(range)) return false;
  // distinct_values keeps v when it lies more than the gap above the last kept value: a greedy
  // chain from the smallest value, which is the largest set of values whose neighbours lie more
  // than the gap apart. Such a set within any subset of the rows is one within the column, so a
  // sample whose chain reaches `count` settles the question. The sample is spread over the whole
  // column, so that sorted or blocked data do not show it one stretch only.
  const double gap = kRelativeTieGap * range;
  const Eigen::Index size = std::min<Eigen::Index>(n, 64 * static_cast<Eigen::Index>(count) + 64);
  std::vector<double> sample(static_cast<std::size_t>(size));
  for (Eigen::Index i = 0; i < size; ++i)
    sample[static_cast<std::size_t>(i)] = values[i * n / size];
  std::sort(sample.begin(), sample.end());
  std::size_t kept = 1;
  double last = sample.front();
  for (const double v : sample) {
    if (v - last > gap) {
      ++kept;
      last = v;
    }
  }
  return kept >= count;
}

Result<CrBasis> place_knots(const Eigen::Ref<const Vector>& values, std::size_t k) {
  if (k > kMaxBasisSize) {
    return InvalidParameter{"CR spline k=" + std::to_string(k) + " is too large (at most " +
                            std::to_string(kMaxBasisSize) + ")"};
  }
  const SortedValues sorted = sorted_values(values);
  return place_knots_sorted(sorted, k);
}

Result<CrBasis> place_knots_sorted(std::span<const double> sorted, std::size_t k) {
  if (k > kMaxBasisSize) {
    return InvalidParameter{"CR spline k=" + std::to_string(k) + " is too large (at most " +
                            std::to_string(kMaxBasisSize) + ")"};
  }
  // The distinct values are the chain distinct_values keeps; only the few at the knots' ranks
  // are needed, so the chain is walked twice (to count it, then to read those ranks) instead of
  // being copied out: a sorted column of millions of rows is not held twice.
  //
  // The chain keeps a value that lies more than the gap above the value before it, whatever it
  // kept before (the last kept value is no larger, and a rounded difference is monotone). So the
  // column is cut into one part per thread at such values, and each part's chain, started at its
  // first value, is the whole chain's stretch there: the parts are walked at once, their ranks
  // offset by the counts of the parts before.
  const std::size_t n = sorted.size();
  double gap = 0.0;
  std::vector<std::size_t> start = {0, n};
  if (n > 0) {
    const double range = sorted.back() - sorted.front();
    gap = std::isfinite(range) ? kRelativeTieGap * range
                               : kRelativeTieGap * sorted.back() - kRelativeTieGap * sorted.front();
    const auto parts = static_cast<std::size_t>(std::max<Eigen::Index>(
        1, std::min<Eigen::Index>(static_cast<Eigen::Index>(parallel::thread_count()),
                                  static_cast<Eigen::Index>(n) / parallel::RowGroups::kMinRows)));
    start.assign(parts + 1, n);
    start[0] = 0;
    for (std::size_t part = 1; part < parts; ++part) {
      std::size_t i = std::max(part * n / parts, start[part - 1] + 1);
      while (i < n && !(sorted[i] - sorted[i - 1] > gap)) ++i;
      start[part] = std::min(i, n);
    }
  }
  const auto part_count = static_cast<Eigen::Index>(start.size() - 1);
  // The chain of part p from its first value, its ranks from `rank`; returns the rank after it.
  const auto walk_part = [&](std::size_t part, std::size_t rank, const auto& visit) {
    const std::size_t first = start[part];
    const std::size_t end = start[part + 1];
    if (first >= end) return rank;
    double kept = sorted[first];
    visit(rank++, kept);
    for (std::size_t i = first + 1; i < end; ++i) {
      if (sorted[i] - kept > gap) {
        kept = sorted[i];
        visit(rank++, kept);
      }
    }
    return rank;
  };
  std::vector<std::size_t> offset(start.size(), 0);  // ranks before each part, then in it
  std::vector<double> part_last(start.size() - 1, 0.0);
  parallel::for_each(part_count, [&](Eigen::Index part) {
    const auto p = static_cast<std::size_t>(part);
    offset[p + 1] = walk_part(p, 0, [&](std::size_t, double v) { part_last[p] = v; });
  });
  double first = 0.0, last = 1.0;
  for (std::size_t p = 0; p + 1 < start.size(); ++p) {
    if (offset[p + 1] > 0) last = part_last[p];
    offset[p + 1] += offset[p];
  }
  const std::size_t m = offset.back();
  if (m > 0) first = sorted[0];

  Vector knots(static_cast<Eigen::Index>(k));
  if (m < k) {
    const double step = k >= 2 ? (last - first) / static_cast<double>(k - 1) : 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      knots[static_cast<Eigen::Index>(j)] = static_cast<double>(j) * step + first;
    }
    return CrBasis::from_knots(std::move(knots));
  }
  // Knot j interpolates the distinct values at ranks ⌊pos⌋ and ⌊pos⌋ + 1, pos = j(m − 1)/(k − 1).
  std::vector<std::size_t> ranks;
  for (std::size_t j = 0; j < k; ++j) {
    const double pos =
        (static_cast<double>(j) / static_cast<double>(k - 1)) * static_cast<double>(m - 1);
    const std::size_t idx = pos > 0.0 ? static_cast<std::size_t>(std::floor(pos)) : 0;
    ranks.push_back(idx);
    ranks.push_back(std::min(idx + 1, m - 1));
  }
  std::vector<std::size_t> wanted = ranks;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<double> at(wanted.size());
  parallel::for_each(part_count, [&](Eigen::Index part) {
    const auto p = static_cast<std::size_t>(part);
    if (offset[p] == offset[p + 1]) return;
    // The wanted ranks in this part, each written by this part alone.
    auto next = static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), offset[p]) -
                                         wanted.begin());
    walk_part(p, offset[p], [&](std::size_t rank, double v) {
      while (next < wanted.size() && wanted[next] == rank) at[next++] = v;
    });
  });
  const auto value = [&](std::size_t rank) {
    return at[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), rank) -
                                       wanted.begin())];
  };
  for (std::size_t j = 0; j < k; ++j) {
    const double pos =
        (static_cast<double>(j) / static_cast<double>(k - 1)) * static_cast<double>(m - 1);
    const std::size_t idx = ranks[2 * j];
    double knot = value(m - 1);
    if (idx < m - 1) {
      const double frac = pos - static_cast<double>(idx);
      knot = (1.0 - frac) * value(idx) + frac * value(idx + 1);
    }
    knots[static_cast<Eigen::Index>(j)] = knot;
  }
  return CrBasis::from_knots(std::move(knots));
}

Matrix CrBasis::evaluate(const Matrix& x) const { return evaluate_values(x.col(0)); }

Matrix CrBasis::evaluate_values(const Eigen::Ref<const Vector>& values) const {
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Index k = unit_knots_.size();
  const Eigen::Index n = values.size();
  const SplineTables t = natural_spline_tables(unit_knots_);
  // Interval-major copies of the tables: the k coefficients a row needs are contiguous.
  const RowMatrix a = t.a, b = t.b, c = t.c, d = t.d;
  const double first = unit_knots_[0];
  const double last = unit_knots_[k - 1];
  Matrix out(n, k);
  // Rows are computed into a small row-major buffer and stored a block at a time, so that the
  // column-major result is written column by column rather than with k scattered stores per row.
  // Rows are independent: row groups go to as many threads as allowed.
  constexpr Eigen::Index kBlockRows = 256;
  parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index begin, Eigen::Index count) {
    RowMatrix buffer(std::min(kBlockRows, count), k);
    for (Eigen::Index start = begin; start < begin + count; start += kBlockRows) {
      const Eigen::Index rows = std::min(kBlockRows, begin + count - start);
      for (Eigen::Index r = 0; r < rows; ++r) {
        const double v = to_unit(values[start + r]);
        double* row = buffer.row(r).data();
        if (first > v) {
          for (Eigen::Index j = 0; j < k; ++j) row[j] = t.v_lo[j] + t.s_lo[j] * (v - first);
        } else if (v > last) {
          for (Eigen::Index j = 0; j < k; ++j) row[j] = t.v_hi[j] + t.s_hi[j] * (v - last);
        } else if (std::isnan(v)) {
          for (Eigen::Index j = 0; j < k; ++j) row[j] = v;
        } else {
          // The interval j ≤ k − 2 with κ_j ≤ v < κ_{j+1} (the last one for v at the last
          // knot), by a bisection whose steps are selects rather than branches that data in
          // random order would mispredict.
          Eigen::Index lo = 0;
          Eigen::Index span = k - 1;
          while (span > 1) {
            const Eigen::Index half = span / 2;
            lo = (v >= unit_knots_[lo + half]) ? lo + half : lo;
            span -= half;
          }
          const double delta = v - unit_knots_[lo];
          const double* ar = a.row(lo).data();
          const double* br = b.row(lo).data();
          const double* cr = c.row(lo).data();
          const double* dr = d.row(lo).data();
          // Horner form of a + bδ + cδ² + dδ³ for every basis function.
          for (Eigen::Index j = 0; j < k; ++j) {
            row[j] = ar[j] + delta * (br[j] + delta * (cr[j] + delta * dr[j]));
          }
        }
      }
      out.middleRows(start, rows) = buffer.topRows(rows);
    }
  });
  return out;
}

std::vector<Matrix> CrBasis::penalties() const {
  // With t = κ_0 + span·u, f''(t) = f''(u)/span² and dt = span·du, so ∫ f''(t)² dt is the unit
  // penalty divided by span³ (one factor at a time, to postpone underflow and overflow).
  const Eigen::Index k = knots_.size();
  const double span = knots_[k - 1] - knots_[0];
  std::vector<Matrix> out;
  out.push_back(((unit_penalty() / span) / span) / span);
  return out;
}

Matrix CrBasis::interior_second_derivatives() const {
  const Eigen::Index k = unit_knots_.size();
  const Eigen::Index q = k - 2;
  Vector h(k - 1);
  for (Eigen::Index i = 0; i < k - 1; ++i) h[i] = unit_knots_[i + 1] - unit_knots_[i];

  // D maps knot values to second differences and B is tridiagonal, so that the natural spline's
  // second derivatives at the interior knots solve B γ = D f.
  Matrix d = Matrix::Zero(q, k);
  Vector diag(q), off(q > 0 ? q - 1 : 0);
  for (Eigen::Index i = 0; i < q; ++i) {
    d(i, i) = 1.0 / h[i];
    d(i, i + 1) = -1.0 / h[i] - 1.0 / h[i + 1];
    d(i, i + 2) = 1.0 / h[i + 1];
    diag[i] = (h[i] + h[i + 1]) / 3.0;
    if (i + 1 < q) off[i] = h[i + 1] / 6.0;
  }
  // Thomas elimination of B X = D, all columns at once (B is diagonally dominant: no pivoting).
  Matrix rhs = d;
  Vector dprime = diag;
  for (Eigen::Index i = 1; i < q; ++i) {
    const double g = off[i - 1] / dprime[i - 1];
    dprime[i] = diag[i] - off[i - 1] * g;
    rhs.row(i) -= g * rhs.row(i - 1);
  }
  Matrix x(q, k);
  x.row(q - 1) = rhs.row(q - 1) / dprime[q - 1];
  for (Eigen::Index i = q - 2; i >= 0; --i) {
    x.row(i) = (rhs.row(i) - x.row(i + 1) * off[i]) / dprime[i];
  }
  return x;
}

Matrix CrBasis::unit_penalty() const {
  // B is also the Gram matrix of the piecewise-linear second derivative, so that
  // ∫ f''² = βᵀ Dᵀ B⁻¹ D β; Dᵀ is rebuilt here from the knot gaps.
  const Eigen::Index k = unit_knots_.size();
  const Eigen::Index q = k - 2;
  Matrix d = Matrix::Zero(q, k);
  for (Eigen::Index i = 0; i < q; ++i) {
    const double h0 = unit_knots_[i + 1] - unit_knots_[i];
    const double h1 = unit_knots_[i + 2] - unit_knots_[i + 1];
    d(i, i) = 1.0 / h0;
    d(i, i + 1) = -1.0 / h0 - 1.0 / h1;
    d(i, i + 2) = 1.0 / h1;
  }
  return d.transpose() * interior_second_derivatives();
}

Matrix CrBasis::local_map() const {
  const Eigen::Index k = unit_knots_.size();
  // γ_0 = γ_{k−1} = 0: the spline is natural.
  Matrix m = Matrix::Zero(2 * k, k);
  m.topRows(k).setIdentity();
  m.middleRows(k + 1, k - 2) = interior_second_derivatives();
  return m;
}

void CrBasis::local_row(double t, Eigen::Index* index, double* weight) const {
  const Eigen::Index k = unit_knots_.size();
  const double* knots = unit_knots_.data();
  const double v = (t - knots_[0]) / (knots_[k - 1] - knots_[0]);
  const double first = knots[0];
  const double last = knots[k - 1];
  // The interval j ≤ k − 2 with κ_j ≤ v < κ_{j+1} (the last one for v at the last knot), as
  // evaluate_values finds it, by a bisection whose steps are selects rather than branches.
  Eigen::Index lo = 0;
  if (v > last) {
    lo = k - 2;
  } else if (!(first > v) && !std::isnan(v)) {
    Eigen::Index count = k - 1;
    while (count > 1) {
      const Eigen::Index half = count / 2;
      lo = (v >= knots[lo + half]) ? lo + half : lo;
      count -= half;
    }
  }
  index[0] = lo;
  index[1] = lo + 1;
  index[2] = k + lo;
  index[3] = k + lo + 1;
  const double h = knots[lo + 1] - knots[lo];
  constexpr double kSixth = 1.0 / 6.0;
  if (std::isnan(v)) {
    for (int j = 0; j < 4; ++j) weight[j] = v;
  } else if (first > v) {
    // f(κ_0) + f′(κ_0)δ with f′(κ_0) = (f_1 − f_0)/h − h(2γ_0 + γ_1)/6.
    const double delta = v - first;
    weight[0] = 1.0 - delta / h;
    weight[1] = delta / h;
    weight[2] = -delta * h * 2.0 * kSixth;
    weight[3] = -delta * h * kSixth;
  } else if (v > last) {
    // f(κ_{k−1}) + f′(κ_{k−1})δ with f′(κ_{k−1}) = (f_{k−1} − f_{k−2})/h + h(γ_{k−2} + 2γ_{k−1})/6.
    const double delta = v - last;
    weight[0] = -delta / h;
    weight[1] = 1.0 + delta / h;
    weight[2] = delta * h * kSixth;
    weight[3] = delta * h * 2.0 * kSixth;
  } else {
    const double a = (knots[lo + 1] - v) / h;
    const double c = (v - knots[lo]) / h;
    const double h2 = h * h * kSixth;
    weight[0] = a;
    weight[1] = c;
    weight[2] = (a * a * a - a) * h2;
    weight[3] = (c * c * c - c) * h2;
  }
}

}  // namespace zelki::basis
