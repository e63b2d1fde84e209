/*
 * Name lookups over kFamilyTable: a name or alias to its row, the listed names joined for the
 * unknown-family message, and a shape parameter's default.
 */
#include "family/registry.hpp"

#include "common/assert.hpp"

namespace zelki::family {

const FamilyFacts* find_family(std::string_view name) {
  // Rows are tried in table order, each row's canonical name before its aliases, so the first
  // match wins.
  for (const FamilyFacts& facts : kFamilyTable) {
    if (facts.name == name) return &facts;
    for (const std::string_view alias : facts.aliases) {
      if (alias == name) return &facts;
    }
  }
  return nullptr;
}

std::string listed_family_names() {
  std::string out;
  for (const FamilyFacts& facts : kFamilyTable) {
    if (!out.empty()) out += ", ";
    out += facts.listed_as;
  }
  return out;
}

double shape_default(const FamilyFacts& facts, std::string_view name) {
  for (const ShapeParameter& parameter : facts.shape) {
    if (parameter.name == name) return parameter.default_value;
  }
  // Reached only when none of the family's shape parameters has that name.
  ZELKI_ASSERT(false, "shape_default: the family has no such parameter");
  return 0.0;
}

}  // namespace zelki::family
