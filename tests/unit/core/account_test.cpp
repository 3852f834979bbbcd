/*
 * Tests Account's JSON forms. to_json and serialize write the compact text, and the value form
 * cannot hold a balance past 64 bits. from_json reads the object or array form and reports errors
 * with line and column.
 */
#include "core/account.h"

#include <gtest/gtest.h>

#include "amounts.h"
#include "answer_text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using test::k2to64;

TEST(AccountJson, TextFormByteForByte) {
  const Account a{"abc", 5, 1};
  EXPECT_EQ(a.to_json(), R"({"address":"abc","balance":5,"nonce":1})");
  // The exact 39-character text, with members in the order address, balance, nonce.
  EXPECT_EQ(a.to_json().size(), 39u);
  // serialize appends after what the buffer already holds and does not clear it.
  std::string buffer = "x";
  vl::json::Writer writer(buffer);
  a.serialize(writer);
  EXPECT_EQ(buffer, "x" + a.to_json());
}

TEST(AccountJson, BalancesAtTheBoundaries) {
  struct Case {
    vl::u128 balance;
    std::string text;
    bool value_form_fits;
  };
  const Case cases[] = {
      {0, "0", true},
      {UINT64_MAX, "18446744073709551615", true},
      {k2to64, "18446744073709551616", false},
      {vl::kU128Max, "340282366920938463463374607431768211455", false},
  };
  for (const Case& c : cases) {
    const Account a{"x", c.balance, 2};
    const std::string text = a.to_json();
    EXPECT_EQ(text, fmt::format(R"({{"address":"x","balance":{},"nonce":2}})", c.text));
    const auto back = Account::from_json(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);
    const auto value = a.serialize_value();
    EXPECT_EQ(value.ok(), c.value_form_fits) << c.text;
    if (value.ok()) {
      EXPECT_EQ(value->dump(), text);
      // For balances that fit, the sorted answer text equals the value form's dump.
      EXPECT_EQ(test::answer_text(a), text);
    } else {
      EXPECT_EQ(value.error().to_string(), "number out of range");
      EXPECT_EQ(test::answer_text(a), "error: number out of range");
    }
  }
}

TEST(AccountJson, ObjectAndArrayFormsReadAlike) {
  const Account expected{"abc", 5, 1};
  for (const std::string_view text :
       {R"({"address":"abc","balance":5,"nonce":1})", R"(["abc",5,1])",
        R"({"nonce":1,"other":{"a":[]},"balance":5,"address":"abc"})", " [ \"abc\" , 5 , 1 ] \n"}) {
    const auto a = Account::from_json(text);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_EQ(*a, expected);
  }
}

TEST(AccountJson, ReaderErrorsWithTheirPositions) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each error gives the position where reading stopped. A missing nonce is found at the closing
  // brace, column 29, the text's full length. -5 is out of range, while "05" is an invalid number
  // at column 13, past the leading zero. In {"address":"a"} {} the missing balance is reported at
  // column 15, before the trailing text is reached.
  const Case cases[] = {
      {R"({"address":"abc","balance":5})", "missing field `nonce` at line 1 column 29"},
      {R"(["abc",5])", "invalid length 2, expected struct Account with 3 elements at line 1 column 9"},
      {R"(["abc",5,1,2])", "trailing characters at line 1 column 12"},
      {R"("abc")", R"(invalid type: string "abc", expected struct Account at line 1 column 5)"},
      {R"({"balance":-5})", "number out of range at line 1 column 12"},
      {R"({"balance":"5"})", "invalid number at line 1 column 12"},
      {R"({"balance":05})", "invalid number at line 1 column 13"},
      {R"({"balance":340282366920938463463374607431768211456})", "number out of range at line 1 column 50"},
      {R"({"balance":null})", "invalid number at line 1 column 12"},
      {R"({"nonce":true})", "invalid type: boolean `true`, expected u64 at line 1 column 13"},
      {R"({"address":"a","address":"a"})", "duplicate field `address` at line 1 column 24"},
      {R"({"address":"a"} {})", "missing field `balance` at line 1 column 15"},
      {R"(["abc",5,1] {})", "trailing characters at line 1 column 13"},
  };
  for (const Case& c : cases) {
    const auto a = Account::from_json(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().to_string(), c.expected) << c.text;
  }
}

TEST(AccountJson, NestingLimit) {
  // Puts levels nested arrays under an unknown member x ahead of the real members.
  const auto with_extra = [](std::size_t levels) {
    return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + R"(,"address":"a","balance":1,"nonce":2})";
  };
  EXPECT_TRUE(Account::from_json(with_extra(126)).ok());
  // The object is level 1, so 126 brackets give 127 levels and the 127th bracket is rejected. It
  // sits at column 5 + 127 = 132, after the 5 characters of {"x":.
  EXPECT_EQ(Account::from_json(with_extra(127)).error().to_string(), "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace velmora
