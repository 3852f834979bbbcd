/*
 * Checks the Result early-return macros. VL_ASSIGN_OR_RETURN unwraps a value into a new or an
 * existing variable, and VL_TRY checks a void result. Each one leaves the enclosing function with
 * the first error it meets.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl {
namespace {

// Error type with an explicit constructor from text, so the string errors from parse and positive
// must be turned into it when sum_of_positives passes them on.
struct Wide {
  explicit Wide(std::string text) : text(std::move(text)) {}
  std::string text;
};

Result<int, std::string> parse(const std::string& text) {
  // Empty text or any byte outside 0-9 fails, so signs and blanks count as errors here.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return Err("not a number: " + text);
  return std::stoi(text);
}

Result<void, std::string> positive(int n) {
  if (n <= 0) return Err(std::string("not positive"));
  return {};
}

// Every step's error leaves the function at once, converted to the caller's
// error type; nothing after the failing step runs.
Result<int, Wide> sum_of_positives(const std::vector<std::string>& texts, int& steps) {
  int sum = 0;
  for (const std::string& text : texts) {
    VL_ASSIGN_OR_RETURN(const int n, parse(text));
    VL_TRY(positive(n));
    ++steps;
    sum += n;
  }
  return sum;
}

TEST(Result, EarlyReturnMacrosPassTheFirstErrorOnAndKeepValues) {
  struct Case {
    std::vector<std::string> texts;
    std::string outcome;  // the sum, or the error's text
    int steps;
  };
  // In {"3","0","y"}, 3 counts one step, 0 parses but fails positive, and y is never parsed, so
  // the reported error is not the parse error.
  const Case cases[] = {
      {{}, "0", 0},
      {{"2", "40"}, "42", 2},
      {{"2", "x", "5"}, "not a number: x", 1},
      {{"3", "0", "y"}, "not positive", 1},
  };
  for (const Case& c : cases) {
    int steps = 0;
    const auto result = sum_of_positives(c.texts, steps);
    EXPECT_EQ(result.ok() ? std::to_string(result.value()) : result.error().text, c.outcome);
    EXPECT_EQ(steps, c.steps);
  }
}

Result<std::string, std::string> reassign(std::string& into, const std::string& text) {
  // The macro's target may be an existing variable: into already holds "new" when the next line
  // reads it.
  VL_ASSIGN_OR_RETURN(into, Result<std::string, std::string>(text));
  return into + "!";
}

TEST(Result, AssignOrReturnAlsoFillsAnExistingVariable) {
  std::string into = "old";
  EXPECT_EQ(reassign(into, "new").value(), "new!");
  EXPECT_EQ(into, "new");
}

}  // namespace
}  // namespace vl
