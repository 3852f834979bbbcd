// "Did you mean" for mistyped command words and option names.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vl_node::args {

// Jaro similarity of two texts, from 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b);

// The candidate most like `word`, when one is alike enough (above 0.7) to be
// a likely typo.
std::optional<std::string_view> most_similar(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace vl_node::args
