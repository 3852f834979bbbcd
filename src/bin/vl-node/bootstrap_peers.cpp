#include "bootstrap_peers.h"

#include <optional>

#include "common/utf8.h"

namespace vl_node {
namespace {

// The code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view piece) {
  std::size_t begin = piece.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < piece.size();) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = vl::utf8_next(piece, pos);
    if (c && is_unicode_space(*c)) continue;
    if (begin == piece.size()) begin = start;
    end = pos;
  }
  if (begin >= end) return {};
  return std::string(piece.substr(begin, end - begin));
}

}  // namespace

std::vector<std::string> split_bootstrap_peers(std::string_view text) {
  std::vector<std::string> peers;
  for (;;) {
    const std::size_t comma = text.find(',');
    peers.push_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return peers;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace vl_node
