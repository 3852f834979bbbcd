/*
 * Checks two message helpers: which status codes carry no body, and how header lookup matches
 * names and chooses among duplicates.
 */
#include "common/http/message.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::http {
namespace {

TEST(Message, HasNoBodyTable) {
  struct Case {
    int status;
    bool bodyless;
  };
  const Case cases[] = {
      {99, false}, {100, true},  {101, true},  {199, true}, {200, false}, {203, false},
      {204, true}, {205, false}, {303, false}, {304, true}, {305, false}, {404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(has_no_body(c.status), c.bodyless);
  }
}

TEST(Message, FindHeaderIgnoresCaseAndTakesTheFirst) {
  const std::vector<Header> headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"X-Id", "7"}};
  ASSERT_NE(find_header(headers, "CONTENT-TYPE"), nullptr);
  // Both Content-Type entries match regardless of case, and the earlier one, "a", wins; "x-i",
  // only a prefix of "X-Id", finds nothing.
  EXPECT_EQ(*find_header(headers, "CONTENT-TYPE"), "a");
  EXPECT_EQ(*find_header(headers, "x-id"), "7");
  EXPECT_EQ(find_header(headers, "x-i"), nullptr);
}

}  // namespace
}  // namespace vl::http
