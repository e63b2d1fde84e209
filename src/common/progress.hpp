// Reports of a long computation's progress (the outer iteration's steps), for a caller that
// wants to show them. As with interrupts, the core knows nothing of where they go: the caller
// installs a sink for the current thread while it runs a computation.
#pragma once

#include <cstddef>
#include <functional>

namespace zelki {

// The state of the smoothing-parameter iteration after `iteration` accepted steps.
struct OuterStep {
  std::size_t iteration = 0;
  double criterion = 0.0;
  double gradient_norm = 0.0;  // largest |∂V/∂ρ_k|
};

using ProgressSink = std::function<void(const OuterStep&)>;

// Installs `sink` for the current thread for the lifetime of the scope (restoring any sink
// installed before).
class ProgressScope {
 public:
  explicit ProgressScope(ProgressSink sink);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  ProgressSink sink_;
  const ProgressSink* previous_;
};

// Hands the step to the sink installed on this thread, if any.
void report_outer_step(const OuterStep& step);

}  // namespace zelki
