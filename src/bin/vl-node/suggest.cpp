/*
 * Scores how alike two words are with the Jaro measure and picks the best candidate above a fixed
 * threshold, so a mistyped word can be answered with a suggestion. most_similar calls jaro once
 * for each candidate and keeps the first one with the strictly highest score.
 */
#include "suggest.h"

#include <algorithm>

namespace vl_node::args {

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Characters match only when their positions differ by at most reach, which is max(length)/2 -
  // 1. Lengths 6 and 4 give window 3 and reach 2. Length 1 gives window 0 and reach 0, so only the
  // same position can match.
  const std::size_t window = std::max(a.size(), b.size()) / 2;
  const std::size_t reach = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > reach ? i - reach : 0;
    const std::size_t hi = std::min(b.size(), i + reach + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each position of b is used once at most; the first free equal character in range is taken.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transposed = 0;
  // Walks the matched characters of both texts in order and counts the places where they differ;
  // the formula halves that count.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transposed;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // For MARTHA and MARHTA: m = 6 and transposed = 2 (T and H), so the score is (1 + 1 + 5/6) / 3,
  // about 0.944.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transposed) / 2.0) / m) /
         3.0;
}

std::optional<std::string_view> most_similar(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> best;
  // The comparison is strict, so a score of exactly 0.7 suggests nothing, and on a tie the earlier
  // candidate stays.
  double best_score = 0.7;
  for (const std::string_view candidate : candidates) {
    const double score = jaro(word, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

}  // namespace vl_node::args
