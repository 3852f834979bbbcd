/*
 * Writes compact JSON into the caller's string and decides where commas go per nesting depth: a
 * 64-bit mask covers the shallow levels and a bit vector covers deeper ones. In sorted mode, key()
 * records each member's start and key length in members_, and each open object holds a Frame.
 * end_object rebuilds the object's tail of the buffer in key order only when a key arrived out of
 * order. The size helpers count what string, u64, u128 and bytes would write, using the same
 * escape rules. Each begin must be matched by its end, and in objects a key() comes before each
 * value.
 */
#include "common/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <numeric>

namespace vl::json {
namespace {

// The key text back from its written form (quotes dropped, escapes undone):
// only the escapes that append_escaped writes occur.
std::string unescape_key(std::string_view written) {
  std::string out;
  // The written key always comes from append_escaped, so its first and last bytes are quotes.
  const std::string_view body = written.substr(1, written.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    // The pre-increment moves past the backslash to the escape letter.
    switch (body[++i]) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'u': {
        unsigned code = 0;
        std::from_chars(body.data() + i + 1, body.data() + i + 5, code, 16);
        out.push_back(static_cast<char>(code));
        i += 4;
        break;
      }
      default: out.push_back(body[i]);  // the quote or the backslash
    }
  }
  return out;
}

int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // memcmp compares unsigned bytes; when one key is a prefix of the other, the size test below
  // puts the shorter first, so "ab" < "abc".
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Orders two written keys as their unescaped texts: escapes change the byte
// order (a quote is 0x22, its escape starts with 0x5c), so keys holding one
// are compared decoded.
int compare_written_keys(std::string_view a, std::string_view b) {
  if (a.find('\\') == std::string_view::npos && b.find('\\') == std::string_view::npos) {
    // When neither key holds an escape, the bytes between the quotes already are the key texts.
    return compare_bytes(a.substr(1, a.size() - 2), b.substr(1, b.size() - 2));
  }
  return compare_bytes(unescape_key(a), unescape_key(b));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up also pass through, because c is unsigned; plain bytes build a run that
    // one append copies.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  // This copies the run after the last escaped byte, or the whole text if nothing needed escaping.
  out.append(text, start, text.size() - start);
  out.push_back('"');
}

// What append_escaped adds to each byte: a backslash before the quote, the
// backslash and the five short escapes, \u00xx for the other control characters.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (unsigned c = 0; c < 0x20; ++c) extra[c] = 5;
  // These overwrite the 5 for the five short control escapes; the quote and the backslash are
  // above 0x1f and only get their 1 here.
  for (const unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) extra[c] = 1;
  return extra;
}();

// The decimal digits of each byte value.
constexpr std::array<std::uint8_t, 256> kDigits = [] {
  std::array<std::uint8_t, 256> digits{};
  for (unsigned b = 0; b < 256; ++b) digits[b] = b >= 100 ? 3 : (b >= 10 ? 2 : 1);
  return digits;
}();

std::size_t escaped_size(std::string_view text) {
  // The 2 counts the quotes; for example, a followed by a line feed gives 2 + 2 + 1 = 5, the
  // length of "a\n".
  std::size_t size = text.size() + 2;
  for (const char c : text) size += kEscapeExtra[static_cast<unsigned char>(c)];
  return size;
}

std::size_t u64_size(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

std::size_t u128_size(vl::u128 value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

std::size_t bytes_size(std::span<const std::uint8_t> bytes) {
  // The brackets, and a comma between each two numbers.
  std::size_t size = bytes.empty() ? 2 : bytes.size() + 1;
  // For example, {7, 200} gives 3 + 1 + 3 = 7, the length of [7,200].
  for (const std::uint8_t b : bytes) size += kDigits[b];
  return size;
}

void Writer::before_value() {
  // The comma before a member was already placed when key() called this, so the value right after
  // a key needs none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no siblings to separate.
  if (depth_ == 0) return;
  if (depth_ >= 64) [[unlikely]] {
    auto slot = deep_items_[depth_ - 64];
    if (slot) out_.push_back(',');
    slot = true;
    return;
  }
  // depth_ is between 1 and 63 here, so the shift is defined and bit 0 stays unused.
  const std::uint64_t bit = std::uint64_t{1} << depth_;
  if (has_items_ & bit) out_.push_back(',');
  has_items_ |= bit;
}

void Writer::open_container() {
  ++depth_;
  if (depth_ < 64) [[likely]] {
    // A sibling container at the same depth may have set this bit, so it is cleared for the new
    // level.
    has_items_ &= ~(std::uint64_t{1} << depth_);
    return;
  }
  // Deeper levels than the bit set holds: values of any depth can be written
  // (lineage attributes are free-form).
  if (deep_items_.size() <= depth_ - 64) deep_items_.resize(depth_ - 63);
  deep_items_[depth_ - 64] = false;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  open_container();
  // first is where this object's members begin in members_, and it stays in order until key() sees
  // a key that is not strictly ascending.
  if (sorted_) frames_.push_back({members_.size(), true});
  return *this;
}

Writer& Writer::end_object() {
  if (sorted_) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (!frame.in_order) sort_members(frame.first);
    // Dropping this object's entries leaves members_ ending with the parent's members, so the
    // parent's frame stays valid.
    members_.resize(frame.first);
  }
  --depth_;
  out_.push_back('}');
  return *this;
}

// The members of the closing object are whole texts side by side in the
// buffer, separated by commas; they are put in key order through one copy.
void Writer::sort_members(std::size_t first) {
  const std::size_t count = members_.size() - first;
  // Any nested objects have already closed, so the object's content runs from its first key to the
  // end of the buffer.
  const std::size_t start = members_[first].begin;
  auto key_of = [&](std::size_t i) {
    return std::string_view(out_).substr(members_[first + i].begin, members_[first + i].key_size);
  };
  // A member ends at the comma before the next member's key, and the last one ends at the buffer's
  // end because the closing brace is not yet pushed.
  auto end_of = [&](std::size_t i) { return i + 1 < count ? members_[first + i + 1].begin - 1 : out_.size(); };
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort keeps equal keys in the order written; for keys b, a, b it gives a, b(0), b(2),
  // and the loop below skips b(0).
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return compare_written_keys(key_of(a), key_of(b)) < 0; });
  std::string sorted;
  sorted.reserve(out_.size() - start);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = order[k];
    // Equal keys stand together in the order written: the last one wins.
    if (k + 1 < count && compare_written_keys(key_of(i), key_of(order[k + 1])) == 0) continue;
    if (!sorted.empty()) sorted.push_back(',');
    sorted.append(out_, members_[first + i].begin, end_of(i) - members_[first + i].begin);
  }
  out_.replace(start, out_.size() - start, sorted);
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_container();
  return *this;
}

Writer& Writer::end_array() {
  --depth_;
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  const std::size_t begin = out_.size();
  append_escaped(out_, name);
  if (sorted_) {
    Frame& frame = frames_.back();
    const Member member{begin, out_.size() - begin};
    // Only the previous member of this same object is compared, at one comparison per key.
    if (frame.in_order && members_.size() > frame.first) {
      const Member& last = members_.back();
      const std::string_view text(out_);
      frame.in_order =
          compare_written_keys(text.substr(last.begin, last.key_size), text.substr(member.begin, member.key_size)) < 0;
    }
    members_.push_back(member);
  }
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  char buf[20];
  // Twenty bytes hold the largest uint64_t, which has 20 digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  char buf[20];
  // Twenty bytes hold INT64_MIN, written as a minus sign and 19 digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::u128(vl::u128 value) {
  before_value();
  char buf[40];
  char* p = buf + sizeof buf;
  // The do-while writes "0" for zero, and the 40 bytes cover the 39 digits of the largest 128-bit
  // value.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out_.append(p, buf + sizeof buf);
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> bytes) {
  begin_array();
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Commas are placed here directly instead of through before_value, so the item mask is not
    // touched before end_array closes the level.
    if (i > 0) out_.push_back(',');
    const auto res = std::to_chars(buf, buf + sizeof buf, bytes[i]);
    out_.append(buf, res.ptr);
  }
  return end_array();
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

Writer& Writer::strings(std::span<const std::string> texts) {
  begin_array();
  for (const std::string& text : texts) string(text);
  return end_array();
}

}  // namespace vl::json
