/*
 * Keeps a per-thread pointer to the innermost installed check; scopes nest like a stack, each
 * restoring its predecessor when destroyed.
 */
#include "common/interrupt.hpp"

#include <utility>

namespace zelki {

namespace {
thread_local const std::function<bool()>* installed = nullptr;
}  // namespace

InterruptScope::InterruptScope(std::function<bool()> check)
    : check_(std::move(check)), previous_(installed) {
  installed = &check_;
}

InterruptScope::~InterruptScope() { installed = previous_; }

bool interrupt_requested() { return installed != nullptr && (*installed)(); }

}  // namespace zelki
