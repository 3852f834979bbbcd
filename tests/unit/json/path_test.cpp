// Request-body style reading: nested records, field paths in errors and the
// category that tells malformed text from a body of the wrong shape.
#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace vl::json {
namespace {

struct Recipient {
  std::string address;
  std::int64_t percentage = 0;
};

struct SplitRequest {
  std::string name;
  std::vector<Recipient> recipients;
};

// A shape pairs the type name and its "with N elements" text, which appear in type errors, with
// the field names in order; the callback receives a name's index as its field number.
constexpr std::string_view kRecipientFields[] = {"address", "percentage"};
constexpr RecordShape kRecipientShape{"struct RoyaltyRecipient", "struct RoyaltyRecipient with 2 elements",
                                      kRecipientFields};
constexpr std::string_view kSplitFields[] = {"name", "recipients"};
constexpr RecordShape kSplitShape{"struct CreateRoyaltySplitRequest",
                                  "struct CreateRoyaltySplitRequest with 2 elements", kSplitFields};

// Field 0 is the name and any other field is the recipients list, each element itself a record
// whose field 0 is the address and field 1 the percentage. Each recipient is appended before its
// record is read, so a failing element stays in the vector.
Status read_split(Reader& r, SplitRequest& out) {
  return r.read_record(kSplitShape, [&](std::size_t field) -> Status {
    if (field == 0) return r.read_string(out.name);
    return r.read_seq([&](std::size_t) -> Status {
      Recipient& rec = out.recipients.emplace_back();
      return r.read_record(kRecipientShape, [&](std::size_t f) -> Status {
        return f == 0 ? r.read_string(rec.address) : r.read_i64(rec.percentage);
      });
    });
  });
}

struct PathCase {
  std::string_view body;
  std::string_view path;
  std::string_view message;
  JsonErrorCategory category;
};

TEST(FieldPath, NamesTheOffendingField) {
  // With track_path, the path names the member being read when the error arose. For example, a
  // record written as an array is indexed by position: "[1][1][1]" is recipients, then its second
  // entry, then percentage. Missing and duplicate fields are reported on the record that lacks or
  // repeats them, so at the top level the path is empty. Malformed text is categorised as Syntax
  // or Eof rather than Data, and its path is wherever the reader stopped.
  const PathCase cases[] = {
      {R"({"name":"s","recipients":[{"address":"a","percentage":60},{"address":"b","percentage":"40"}]})",
       "recipients[1].percentage", R"(invalid type: string "40", expected i64 at line 1 column 90)",
       JsonErrorCategory::Data},
      {R"({"name":"s"})", "", "missing field `recipients` at line 1 column 12", JsonErrorCategory::Data},
      {R"({"name":"s","name":"t"})", "", "duplicate field `name` at line 1 column 18", JsonErrorCategory::Data},
      {R"({"name":"s","recipients":[{"address":"a"}]})", "recipients[0]",
       "missing field `percentage` at line 1 column 41", JsonErrorCategory::Data},
      {R"(["s",[["a",1],["b",true]]])", "[1][1][1]", "invalid type: boolean `true`, expected i64 at line 1 column 23",
       JsonErrorCategory::Data},
      {R"({"name":"s","recipients":{}})", "recipients", "invalid type: map, expected a sequence at line 1 column 25",
       JsonErrorCategory::Data},
      {R"("s")", "", R"(invalid type: string "s", expected struct CreateRoyaltySplitRequest at line 1 column 3)",
       JsonErrorCategory::Data},
      {R"({"name":"s","recipients":[{"address":"a","percentage":1}})", "recipients",
       "expected `,` or `]` at line 1 column 57", JsonErrorCategory::Syntax},
      {"", "", "EOF while parsing a value at line 1 column 0", JsonErrorCategory::Eof},
  };
  // A fresh reader and request are used for each case, so no recipients or path carry over from an
  // earlier body.
  for (const PathCase& c : cases) {
    ReaderOptions options;
    options.track_path = true;
    Reader r(c.body, options);
    SplitRequest request;
    const Status s = read_split(r, request);
    ASSERT_FALSE(s.ok()) << c.body;
    EXPECT_EQ(s.error().path, c.path) << c.body;
    EXPECT_EQ(s.error().to_string(), c.message) << c.body;
    EXPECT_EQ(s.error().category, c.category) << c.body;
  }
}

TEST(FieldPath, ReadsWellFormedBodiesAndLeavesTrailingTextToTheCaller) {
  ReaderOptions options;
  options.track_path = true;
  // Records may be JSON arrays in field order or objects with fields in any order, and unknown
  // members such as "note" are skipped. The trailing "xyz" is left for end() to refuse.
  Reader r(R"({"recipients":[["a",60],{"percentage":40,"address":"b","note":[1]}],"name":"s"} xyz)", options);
  SplitRequest request;
  ASSERT_TRUE(read_split(r, request).ok());
  EXPECT_EQ(request.name, "s");
  ASSERT_EQ(request.recipients.size(), 2u);
  EXPECT_EQ(request.recipients[1].address, "b");
  EXPECT_EQ(request.recipients[1].percentage, 40);
  EXPECT_FALSE(r.end().ok());
}

TEST(FieldPath, NotRecordedUnlessAsked) {
  // With default options no path is kept, but the message and its position are the same as with
  // tracking.
  Reader r(R"({"name":5})");
  SplitRequest request;
  const Status s = read_split(r, request);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().path, "");
  EXPECT_EQ(s.error().to_string(), "invalid type: integer `5`, expected a string at line 1 column 9");
}

}  // namespace
}  // namespace vl::json
