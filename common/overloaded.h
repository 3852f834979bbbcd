#pragma once

namespace vl {

// Builds one visitor for std::visit from several lambdas.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// g++ deduces this by itself; clang 14, which builds the fuzz targets, does not.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace vl
