// A request to stop a long computation (Ctrl-C in an interactive session), checked by the
// iterations between their steps. The core knows nothing of where the request comes from: the
// caller installs a check for the current thread while it runs a computation.
#pragma once

#include <functional>

namespace zelki {

// Installs `check` for the current thread for the lifetime of the scope (restoring any check
// installed before).
class InterruptScope {
 public:
  explicit InterruptScope(std::function<bool()> check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<bool()> check_;
  const std::function<bool()>* previous_;
};

// Whether the check installed on this thread (if any) asks to stop.
bool interrupt_requested();

}  // namespace zelki
