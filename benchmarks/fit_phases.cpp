// Wall time of the phases of a single-smooth fit at large n: design, cross-products, the whole
// fit. Run: build/bench/fit_phases [n] [k]
// [gaussian|poisson|binomial|nb|tweedie|tdist|ocat|additive|none] [threads]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <tuple>

#include "common/parallel.hpp"
#include "design/additive.hpp"
#include "design/cr.hpp"
#include "design/local_rows.hpp"
#include "design/row_block_design.hpp"
#include "fit/additive_fit.hpp"
#include "fit/ordered_categorical.hpp"
#include "fit/row_block_fit.hpp"
#include "fit/single_smooth.hpp"
#include "inner/weighted_gram.hpp"

namespace {

// Best of three runs; FIT_PHASES_REPS sets another count (many, for a profile).
int default_reps() {
  // atoi gives 0 for non-numeric text and max raises anything below 1 to a single run, so the
  // timing loop always runs at least once.
  const char* text = std::getenv("FIT_PHASES_REPS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 3;
}

// Times f reps times on the steady clock and keeps the shortest run, which discards runs slowed by
// other load. The default argument is evaluated at each call, so the environment variable is read
// anew for every timing.
template <class F>
double seconds(F&& f, int reps = default_reps()) {
  // Starts above any real duration, so the first run always replaces it.
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelki;
  // Arguments: n rows (default one million), k basis size (default 10), argv[3] the case, argv[4]
  // the thread count. Any sixth argument cuts the additive runs down to the fit alone. Non-numeric
  // text parses as 0.
  const Eigen::Index n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::size_t k = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
  const std::size_t threads = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1;
  // The scope lasts for the whole of main, so every phase below runs with the same thread count.
  const parallel::ThreadScope scope(threads);
  // The fixed seed makes the data the same on every run. Draws are taken in program order, so an
  // extra draw anywhere earlier changes every later response.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  Matrix x(n, 1);
  Vector yg(n), yp(n), yb(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    x(i, 0) = unif(rng);
    // All three responses share f = sin(2πx): Gaussian with sd 0.3, Poisson with mean exp(1 + f)
    // (between 1 and about 7.39), and Bernoulli with probability 1/(1 + exp(−2f)).
    const double f = std::sin(2.0 * M_PI * x(i, 0));
    yg[i] = f + noise(rng);
    yp[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(1.0 + f))(rng));
    yb[i] = unif(rng) < 1.0 / (1.0 + std::exp(-2.0 * f)) ? 1.0 : 0.0;
  }
  std::printf("n=%ld k=%zu\n", static_cast<long>(n), k);
  std::printf("cr_design        %.4f s\n", seconds([&] { (void)design::cr_design(x, k); }));
  // The result of cr_design is dereferenced without a check, so these phases need it to succeed; x
  // is its dense design matrix.
  const Matrix xd = design::cr_design(x, k)->x;
  std::printf("weighted_cross   %.4f s\n",
              seconds([&] { (void)inner::weighted_cross(xd, Vector::Ones(n), yg); }));
  const auto cr = design::cr_design(x, k);
  std::printf("local build      %.4f s\n",
              seconds([&] { (void)design::LocalRows::build(cr->predictor, x); }));
  const auto local = design::LocalRows::build(cr->predictor, x);
  // The local-row phases run only when LocalRows::build returns a value; otherwise they are
  // skipped.
  if (local) {
    Vector xtwz;
    std::printf("local gram       %.4f s\n",
                seconds([&] { (void)local->gram(Vector::Ones(n), &yg, &xtwz); }));
    Vector eta(n);
    std::printf("local times      %.4f s\n",
                seconds([&] { local->times(Vector::Ones(xd.cols()), 0, n, eta.data()); }));
    std::printf("dense times      %.4f s\n",
                seconds([&] { eta.noalias() = xd * Vector::Ones(xd.cols()); }));
    const Matrix a = Matrix::Identity(xd.cols(), xd.cols());
    std::printf("local quadratic  %.4f s\n", seconds([&] { (void)local->quadratic_diagonal(a); }));
  }
  // The shape families' responses: negative binomial (θ = 3), compound Poisson–gamma Tweedie
  // (p = 1.5, φ = 1.2) and scaled t (ν = 5), all about the same sine.
  Vector yn(n), yt(n), ys(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double f = std::sin(2.0 * M_PI * x(i, 0));
    const double mu = std::exp(1.0 + f);
    // A gamma-mixed Poisson: gamma shape 3 and scale mu/3 has mean mu and variance mu²/3, so the
    // count has mean mu and variance mu + mu²/3, which is θ = 3.
    yn[i] = static_cast<double>(
        std::poisson_distribution<int>(std::gamma_distribution<double>(3.0, mu / 3.0)(rng))(rng));
    const double mt = std::exp(0.5 + f);
    const int count = std::poisson_distribution<int>(std::sqrt(mt) / 0.6)(rng);
    // The count of gamma summands has mean sqrt(mt)/0.6, and each summand has mean 0.6·sqrt(mt),
    // so the total has mean mt. A zero count gives an exact 0, the point mass at zero, and avoids
    // a gamma with shape 0.
    yt[i] = count > 0 ? std::gamma_distribution<double>(count, 0.6 * std::sqrt(mt))(rng) : 0.0;
    ys[i] = 2.0 * f + 0.5 * std::student_t_distribution<double>(5.0)(rng);
  }
  // The shape families (last field true) are fitted only when asked for by name.
  const std::tuple<const char*, fit::SingleSmoothFamily, const Vector*, bool> cases[] = {
      {"gaussian", family::gaussian_identity(), &yg, false},
      {"poisson", family::poisson_log(), &yp, false},
      {"binomial", family::bernoulli_logit(), &yb, false},
      {"nb", family::negbin_log(1.0), &yn, true},
      {"tweedie", family::tweedie_log(1.5, 1.0), &yt, true},
      {"tdist", family::tdist_identity(5.0, 1.0), &ys, true}};
  for (const auto& [name, fam, y, shape] : cases) {
    // With a case name, only the case of that name is fitted. Without one, only the non-shape
    // cases run; for example, no argv[3] fits gaussian, poisson and binomial.
    if (argc > 3 ? std::string(argv[3]) != name : shape) continue;
    fit::SingleSmoothRequest request{fam, fit::DesignKind::kCr, k};
    std::size_t iterations = 0;
    const double time = seconds([&] {
      const auto fitted = fit::fit_single_smooth(request, x, *y, std::nullopt);
      // Keeps the count from the last run; a failed fit reports 0 iterations.
      iterations = fitted ? fitted->n_iters : 0;
    });
    std::printf("fit %-12s %.4f s  (%zu outer iterations)\n", name, time, iterations);
  }
  if (argc > 3 && std::string(argv[3]) == "ocat") {
    // A latent logistic variable cut at (−1, 0.5, 2): four categories.
    Vector yo(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      // log(1/u − 1) of a uniform u is a standard logistic draw.
      const double latent =
          0.3 + 1.5 * std::sin(2.0 * M_PI * x(i, 0)) + std::log(1.0 / unif(rng) - 1.0);
      // Each true comparison adds 1: latent −1.5 gives category 1, 0 gives 2, 1 gives 3 and 3
      // gives 4.
      yo[i] = 1.0 + (latent > -1.0) + (latent > 0.5) + (latent > 2.0);
    }
    const fit::OcatRequest request{4, "cr", k};
    std::size_t iterations = 0;
    const double time = seconds(
        [&] {
          const auto fitted = fit::fit_ordered_categorical(request, x, yo, std::nullopt);
          iterations = fitted ? fitted->n_iters : 0;
        },
        2);
    std::printf("fit ocat         %.4f s  (%zu outer iterations)\n", time, iterations);
    // The ocat case ends the program here, so no additive phase follows it.
    return 0;
  }
  // The additive model of three cr smooths and a te(5, 5) surface.
  Matrix xa(n, 4);
  Vector ya(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < 4; ++j) xa(i, j) = unif(rng);
    // Only columns 0 and 1 enter ya; columns 2 and 3 carry no signal.
    ya[i] = std::sin(2.0 * M_PI * xa(i, 0)) + xa(i, 1) * xa(i, 1) + noise(rng);
  }
  const std::vector<design::TermSpec> terms = {design::CrTermSpec{0, 10}, design::CrTermSpec{1, 10},
                                               design::CrTermSpec{2, 10},
                                               design::TensorTermSpec{0, 3, 5, 5}};
  if (argc > 3 && std::string(argv[3]) == "additive_binomial") {
    // The same model for a Bernoulli response, in memory and by row blocks.
    Vector yb(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const double eta = std::sin(2.0 * M_PI * xa(i, 0)) + xa(i, 1) * xa(i, 1) - 0.3;
      yb[i] = unif(rng) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    }
    std::printf(
        "fit in memory    %.4f s\n",
        seconds(
            [&] { (void)fit::fit_additive(family::BernoulliLogit{}, terms, xa, yb, std::nullopt); },
            1));
    // Any sixth argument stops here, after the in-memory fit.
    if (argc > 5) return 0;  // in memory only, for profiles
    std::printf("fit row blocks   %.4f s\n", seconds(
                                                 [&] {
                                                   (void)fit::fit_additive_row_blocks(
                                                       family::BernoulliLogit{}, terms, view_of(xa),
                                                       VectorView(yb.data(), n), std::nullopt,
                                                       std::nullopt);
                                                 },
                                                 1));
    return 0;
  }
  // Any case name other than "additive" ends the program here; with no name, the additive phases
  // follow the single-smooth fits.
  if (argc > 3 && std::string(argv[3]) != "additive") return 0;
  const auto fit_gaussian_additive = [&] {
    (void)fit::fit_additive(family::gaussian_identity(), terms, xa, ya, std::nullopt);
  };
  if (argc > 5) {  // the fit only, for profiles
    std::printf("fit additive     %.4f s\n", seconds(fit_gaussian_additive));
    return 0;
  }
  std::printf("additive design  %.4f s\n",
              seconds([&] { (void)design::additive_design(xa, terms); }, 1));
  std::printf("filled design    %.4f s\n",
              seconds([&] { (void)design::filled_row_block_design(view_of(xa), terms); }, 1));
  const auto ad = design::additive_design(xa, terms);
  std::printf("additive local   %.4f s\n",
              seconds([&] { (void)design::LocalRows::build(ad->predictor, xa); }, 5));
  {
    const auto local = design::LocalRows::build(ad->predictor, xa);
    const Vector ones = Vector::Ones(n);
    Vector xtwz;
    std::printf("additive l.gram  %.4f s\n",
                seconds([&] { (void)local->gram(ones, &ya, &xtwz); }, 3));
    std::vector<Eigen::Index> joint = {0};
    for (Eigen::Index j = 1; j < 10; ++j) joint.push_back(j);
    // Picks columns 0 to 9 and column 28 up to the last column, skipping columns 10 to 27.
    for (Eigen::Index j = 28; j < local->cols(); ++j) joint.push_back(j);
    std::printf("additive l.r      %.4f s\n", seconds([&] { (void)local->r_factor(joint); }, 3));
    Matrix block(512, 34);
    std::printf("additive l.rows  %.4f s\n", seconds(
                                                 [&] {
                                                   // Reads only whole blocks of 512 rows, so the last n
                                                   // mod 512 rows are never read; n = 1000000 gives
                                                   // 1953 blocks covering 999936 rows.
                                                   for (Eigen::Index f = 0; f + 512 <= n;
                                                        f += 512) {
                                                     local->dense_rows(f, 512, 0, block);
                                                   }
                                                 },
                                                 1));
  }
  std::printf("additive cross   %.4f s\n",
              seconds([&] { (void)inner::weighted_cross(ad->x, Vector::Ones(n), ya); }, 1));
  std::printf("fit additive     %.4f s\n", seconds(fit_gaussian_additive, 1));
  return 0;
}
