/*
 * Gives a design with no penalties a single zero penalty, and builds a score specification from a
 * design's penalties, ranks, log-determinants, null-space dimension and shared blocks.
 */
#include "fit/penalty_spec.hpp"

namespace zelki::fit {

bool add_placeholder_penalty(design::Design& design) {
  if (!design.penalties.empty()) return false;
  // A p×p zero matrix with rank 0 and log-determinant 0 keeps the three penalty vectors the same
  // length.
  design.penalties.push_back(Matrix::Zero(design.x.cols(), design.x.cols()));
  design.penalty_ranks.push_back(0);
  design.penalty_log_dets.push_back(0.0);
  return true;
}

score::ScoreSpec penalty_spec(const design::Design& design) {
  score::ScoreSpec spec;
  // Only the penalties are held by pointer, so the design must outlive the returned spec.
  spec.penalties = &design.penalties;
  spec.ranks = design.penalty_ranks;
  spec.log_dets = design.penalty_log_dets;
  spec.null_space_dim = design.null_space_dim;
  for (const auto& b : design.shared_blocks) {
    spec.shared_blocks.push_back({b.first_penalty, b.count, b.first_col, b.width, b.rank});
  }
  return spec;
}

}  // namespace zelki::fit
