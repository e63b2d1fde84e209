// The visitor of a std::variant built from one lambda per alternative:
//   std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, value).
#pragma once

namespace zelki {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace zelki
