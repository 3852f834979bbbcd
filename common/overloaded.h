#pragma once

namespace vl {

// Builds one visitor for std::visit from several lambdas.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace vl
