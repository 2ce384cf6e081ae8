#pragma once
// A visitor built from lambdas, for std::visit over the variants that records
// and commands are made of.

namespace nimbrel {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang (the fuzz build) does not deduce aggregate bases without this.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace nimbrel
