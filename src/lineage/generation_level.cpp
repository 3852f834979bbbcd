/*
 * Names each generation level for hashing and display; a value outside the four enumerators falls
 * past the switch and gets the empty name.
 */
#include "lineage/generation_level.h"

namespace velmora::lineage {

std::string_view to_string(GenerationLevel level) {
  switch (level) {
    case GenerationLevel::Child: return "Child";
    case GenerationLevel::GrandChild: return "GrandChild";
    case GenerationLevel::GreatGrandChild: return "GreatGrandChild";
    case GenerationLevel::SingleTrack: return "SingleTrack";
  }
  return "";
}

}  // namespace velmora::lineage
