// What every driver hands the criterion from its design: the penalties and their ranks,
// log-determinants, shared blocks and null space.
#pragma once

#include "design/design.hpp"
#include "score/envelope.hpp"

namespace zelki::fit {

// Gives a design without penalties (parametric terms only) one zero penalty of rank 0: the
// criterion and the outer iteration, written for at least one smoothing parameter, then apply
// unchanged, and its ρ moves nothing. Returns whether it added one.
bool add_placeholder_penalty(design::Design& design);

// The criterion's penalty part, borrowing the design's penalties (the design must outlive it); the
// scale rule and saturated term are left at their defaults for the driver to set.
score::ScoreSpec criterion_penalties(const design::Design& design);

}  // namespace zelki::fit
