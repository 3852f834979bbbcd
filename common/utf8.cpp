/*
 * Decodes, encodes and checks UTF-8. utf8_next reads one code point and refuses overlong forms,
 * surrogates, values past U+10FFFF and cut-off sequences. utf8_valid walks a whole text with it
 * and skips runs of ASCII eight bytes at a time.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace vl {

std::optional<char32_t> utf8_next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // min is the smallest code point that needs this length, so a smaller result is an overlong
  // form; for example C0 80 decodes to 0 and is refused.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails with one byte consumed, like every other
  // malformed case.
  if (pos + len > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

// Length follows c's size: U+00E9 (233) is below 0x800, giving 0xC0|(233>>6) = C3 and
// 0x80|(233&0x3F) = A9.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool utf8_valid(std::string_view text) {
  // Every JSON-RPC request is checked whole, and nearly all of it is ASCII:
  // eight bytes are passed at a time while none has its top bit set.
  constexpr std::uint64_t kTopBits = 0x8080808080808080u;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos >= 8) {
      std::uint64_t word = 0;
      // memcpy reads the eight bytes with no alignment needs, and byte order does not matter
      // because every byte's top bit is tested.
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kTopBits) == 0) {
        pos += 8;
        continue;
      }
    }
    if (!utf8_next(text, pos)) return false;
  }
  return true;
}

}  // namespace vl
