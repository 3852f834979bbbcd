// What a record description gives beyond the ledger records' own tests: the
// derived shape texts, optional fields, codecs chosen per field and nested
// lists of records in both forms.
#include "common/json/record.h"

#include <gtest/gtest.h>

namespace {

struct Leaf {
  std::string name;
};

// Fields are declared out of name order, zeta first and amount last, so the declaration-ordered
// text and the name-sorted text differ; amount is a u128.
struct Tree {
  std::uint64_t zeta = 0;
  std::optional<std::string> alpha;
  std::size_t count = 0;
  std::vector<Leaf> leaves;
  vl::u128 amount = 0;
  bool operator==(const Tree&) const = default;
};

bool operator==(const Leaf& a, const Leaf& b) { return a.name == b.name; }

}  // namespace

VL_JSON_RECORD(Leaf, "Leaf", VL_FIELD(name));

// count goes through UsizeCodec instead of the default codec for its type; that codec rejects the
// negative value in the read cases below.
VL_JSON_RECORD(Tree, "Tree", VL_FIELD(zeta), VL_FIELD(alpha), VL_FIELD_AS(count, vl::json::UsizeCodec),
               VL_FIELD(leaves), VL_FIELD(amount));

namespace vl::json {
namespace {

// alpha holds a double quote, so each expected text shows it escaped with a backslash.
Tree sample() { return Tree{7, "a\"", 2, {Leaf{"x"}, Leaf{"y"}}, 5}; }

TEST(Record, TextInDeclarationOrderAnswerInNameOrder) {
  EXPECT_EQ(text_of(sample()), R"({"zeta":7,"alpha":"a\"","count":2,"leaves":[{"name":"x"},{"name":"y"}],"amount":5})");
  std::string answer;
  Writer w(answer);
  ASSERT_TRUE(write_sorted(w, sample()).ok());
  EXPECT_EQ(answer, R"({"alpha":"a\"","amount":5,"count":2,"leaves":[{"name":"x"},{"name":"y"}],"zeta":7})");

  Tree big = sample();
  // One above UINT64_MAX: write_sorted returns a failed status rather than writing the number.
  big.amount = static_cast<u128>(UINT64_MAX) + 1;
  std::string unused;
  Writer w2(unused);
  const Status status = write_sorted(w2, big);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "number out of range");
}

TEST(Record, ReadsWhatItWritesAndNamesItselfInErrors) {
  struct Case {
    std::string_view text;
    std::optional<Tree> tree;
    std::string_view error;
  };
  Tree without_alpha = sample();
  without_alpha.alpha.reset();
  // Both record forms are accepted at every level, even mixed inside one list, and alpha may be
  // left out of an object or given as null in an array. Error columns point at the last character
  // read: in the missing-field case column 32 is the closing brace, where the absence of amount
  // becomes known, and in the -1 case column 10 is the digit of -1.
  const Case cases[] = {
      {R"({"zeta":7,"alpha":"a\"","count":2,"leaves":[{"name":"x"},["y"]],"amount":5})", sample(), ""},
      {R"([7,"a\"",2,[["x"],{"name":"y"}],5])", sample(), ""},
      {R"({"amount":5,"leaves":[{"name":"x"},{"name":"y"}],"count":2,"zeta":7})", without_alpha, ""},
      {R"([7,null,2,[["x"],["y"]],5])", without_alpha, ""},
      {R"({"zeta":7,"count":2,"leaves":[]})", std::nullopt, "missing field `amount` at line 1 column 32"},
      {R"([7,null])", std::nullopt, "invalid length 2, expected struct Tree with 5 elements at line 1 column 8"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct Tree at line 1 column 4"},
      {R"([7,null,-1,[],5])", std::nullopt, "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {R"([7,null,1,[[]],5])", std::nullopt,
       "invalid length 0, expected struct Leaf with 1 element at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // read_fields<Tree> reads one record in either form; the error returned through read_document
    // carries the line and column.
    const auto tree = read_document<Tree>(c.text, [](Reader& r) { return read_fields<Tree>(r); });
    if (c.tree) {
      ASSERT_TRUE(tree.ok()) << tree.error().to_string();
      EXPECT_EQ(*tree, *c.tree);
    } else {
      ASSERT_FALSE(tree.ok());
      EXPECT_EQ(tree.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace vl::json
