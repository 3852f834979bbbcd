// How far down a project's lineage a child record sits.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::lineage {

enum class GenerationLevel : std::uint8_t { Child, GrandChild, GreatGrandChild, SingleTrack };

// The value's own name; it is part of a child's hash, so it never changes.
std::string_view to_string(GenerationLevel level);

}  // namespace velmora::lineage
