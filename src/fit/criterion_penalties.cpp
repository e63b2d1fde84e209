/*
 * Turns a built design into the penalty part of the criterion. add_placeholder_penalty gives a
 * design without penalties one zero penalty of rank 0 and log-determinant 0, so
 * criterion_penalties then copies at least one entry per list.
 */
#include "fit/criterion_penalties.hpp"

namespace zelki::fit {

bool add_placeholder_penalty(design::Design& design) {
  if (!design.penalties.empty()) return false;
  design.penalties.push_back(Matrix::Zero(design.x.cols(), design.x.cols()));
  design.penalty_ranks.push_back(0);
  design.penalty_log_dets.push_back(0.0);
  return true;
}

score::ScoreSpec criterion_penalties(const design::Design& design) {
  score::ScoreSpec criterion;
  criterion.penalties = &design.penalties;
  criterion.ranks = design.penalty_ranks;
  criterion.log_dets = design.penalty_log_dets;
  criterion.null_space_dim = design.null_space_dim;
  criterion.roots.reserve(design.penalties.size());
  // roots[k] is formed from penalties[k] and penalty_ranks[k], so the three lists stay aligned by
  // index.
  for (std::size_t k = 0; k < design.penalties.size(); ++k) {
    criterion.roots.push_back(score::penalty_root(design.penalties[k], design.penalty_ranks[k]));
  }
  for (const auto& b : design.shared_blocks) {
    criterion.shared_blocks.push_back({b.first_penalty, b.count, b.first_col, b.width, b.rank});
  }
  return criterion;
}

}  // namespace zelki::fit
