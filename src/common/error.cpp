/*
 * Turns each alternative of the error variant into text: display gives the message shown to users,
 * and debug_string gives the variant's name and fields. Both visit with one lambda per
 * alternative, so a new alternative in ZelkiError does not compile here until each function has a
 * case for it.
 */
#include "common/error.hpp"

#include "common/format.hpp"
#include "common/overloaded.hpp"

namespace zelki {

std::string display(const ZelkiError& error) {
  // Every lambda must return std::string, because std::visit needs one result type; hence the
  // explicit std::string around the bare literals.
  return std::visit(Overloaded{
                        [](const InvalidParameter& e) { return "invalid parameter: " + e.message; },
                        [](const SingularSystem& e) { return "singular system: " + e.message; },
                        [](const NotConverged& e) {
                          // NotConverged carries no message, so its text is built from the
                          // iteration count and the gradient norm, which goes through
                          // format_grad_norm here but format_number in the debug form.
                          return "solver did not converge after " + std::to_string(e.iters) +
                                 " iterations (last grad norm = " + format_grad_norm(e.grad_norm) +
                                 ")";
                        },
                        [](const Linalg& e) { return "linalg failure: " + e.message; },
                        [](const Interrupted&) { return std::string("interrupted"); },
                    },
                    error);
}

std::string debug_string(const ZelkiError& error) {
  return std::visit(Overloaded{
                        [](const InvalidParameter& e) {
                          return "InvalidParameter { message: \"" + e.message + "\" }";
                        },
                        [](const SingularSystem& e) {
                          return "SingularSystem { message: \"" + e.message + "\" }";
                        },
                        [](const NotConverged& e) {
                          return "NotConverged { iters: " + std::to_string(e.iters) +
                                 ", grad_norm: " + format_number(e.grad_norm) + " }";
                        },
                        [](const Linalg& e) { return "Linalg { message: \"" + e.message + "\" }"; },
                        [](const Interrupted&) { return std::string("Interrupted"); },
                    },
                    error);
}

}  // namespace zelki
