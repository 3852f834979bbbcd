// Feeds any bytes to the record readers and the generic reader. A record that
// reads must write back to a text that reads to the same record, and its answer
// form must be the text nlohmann writes for the same value (keys sorted, texts
// valid UTF-8); errors must carry a sane place.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/json/writer.h"
#include "core/account.h"
#include "core/block.h"
#include "core/receipt.h"
#include "core/transaction.h"
#include "tests/support/reversed_json.h"

namespace {

void check_error(const vl::JsonError& e, std::string_view text) {
  if (e.message.empty()) std::abort();
  if (e.line > 0 && e.column > text.size()) std::abort();
}

template <typename T>
void check_answer(const T& record) {
  std::string text;
  vl::json::Writer writer(text);
  if (!record.write_sorted(writer)) return;  // a 128-bit number above 2^64 - 1
  if (nlohmann::json::parse(text).dump() != text) std::abort();
}

template <typename T>
void round_trip(std::string_view text) {
  const auto record = T::from_json(text);
  if (!record) {
    check_error(record.error(), text);
    return;
  }
  const auto again = T::from_json(record->to_json());
  if (!again || !(*again == *record)) std::abort();
  check_answer(*record);
}

void read_message(std::string_view text) {
  static constexpr std::string_view kVariants[] = {"Block", "Blocks", "Height"};
  static constexpr std::string_view kHeightFields[] = {"origin_id", "height"};
  static constexpr vl::json::RecordShape kHeight{"struct variant Message::Height",
                                                 "struct variant Message::Height with 2 elements", kHeightFields};
  vl::json::ReaderOptions options;
  options.track_path = true;
  vl::json::Reader r(text, options);
  std::string origin;
  std::uint64_t height = 0;
  auto s = r.read_enum(kVariants, [&](std::size_t variant, vl::json::VariantForm form) -> vl::json::Status {
    switch (variant) {
      case 0:
        return r.newtype_variant(form, [&]() -> vl::json::Status {
          auto b = velmora::Block::deserialize(r);
          if (!b) return vl::Err(std::move(b).error());
          return {};
        });
      case 1:
        return r.newtype_variant(form, [&]() {
          return r.read_seq([&](std::size_t) -> vl::json::Status {
            auto b = velmora::Block::deserialize(r);
            if (!b) return vl::Err(std::move(b).error());
            return {};
          });
        });
      default:
        return r.struct_variant(form, kHeight,
                                [&](std::size_t f) { return f == 0 ? r.read_string(origin) : r.read_u64(height); });
    }
  });
  if (s) s = r.end();
  if (!s) check_error(s.error(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<velmora::Block>(text);
  round_trip<velmora::Transaction>(text);
  round_trip<velmora::TransactionReceipt>(text);
  round_trip<velmora::Account>(text);
  read_message(text);
  {
    vl::json::Reader r(text);
    auto v = vl::json::read_value(r);
    if (v) {
      const std::string dumped = v->dump();
      std::string sorted;
      vl::json::Writer out(sorted, vl::json::KeyOrder::Sorted);
      // Fed members in the reverse of nlohmann's order, it must still write nlohmann's text.
      vl::test::write_reversed(out, *v);
      if (sorted != dumped) std::abort();
    } else {
      check_error(v.error(), text);
    }
  }
  {
    vl::json::ReaderOptions shallow;
    shallow.depth_limit = 4;
    vl::json::Reader r(text, shallow);
    auto s = r.skip_value();
    if (s) s = r.end();
    if (!s) check_error(s.error(), text);
  }
  return 0;
}
