/*
 * Uses the same per-thread stack of scopes as interrupts; report_outer_step also skips a sink that
 * is installed but empty.
 */
#include "common/progress.hpp"

#include <utility>

namespace zelki {

namespace {
thread_local const ProgressSink* installed = nullptr;
}  // namespace

ProgressScope::ProgressScope(ProgressSink sink) : sink_(std::move(sink)), previous_(installed) {
  installed = &sink_;
}

ProgressScope::~ProgressScope() { installed = previous_; }

void report_outer_step(const OuterStep& step) {
  if (installed != nullptr && *installed) (*installed)(step);
}

}  // namespace zelki
