// Start-up pieces that need no running service: the log filter vl-api installs
// and the resolution of its bind address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/bind_address.h"
#include "common/log.h"

namespace vl_api {
namespace {

using vl::log::Level;

struct FilterCase {
  std::optional<std::string> variable;  // VL_LOG; nullopt: unset
  Level level;
  const char* target;
  bool written;
};

// vl-api's own events from INFO up are always written; other targets follow
// the variable, or pass errors only when it is unset or holds nothing valid.
TEST(ApiLogFilter, AddsItsOwnDirectiveLast) {
  const FilterCase cases[] = {
      {std::nullopt, Level::Info, "vl_api", true},
      {std::nullopt, Level::Info, "vl_api::db", true},
      {std::nullopt, Level::Debug, "vl_api", false},
      {std::nullopt, Level::Error, "vl::http", true},
      {std::nullopt, Level::Warn, "vl::http", false},
      {std::nullopt, Level::Info, "vl_apix", true},  // a path covers whatever begins with it
      {"", Level::Error, "other", true},
      {"", Level::Info, "vl_api", true},
      {"nonsense=level", Level::Error, "other", true},
      {"nonsense=level", Level::Warn, "other", false},
      {"debug", Level::Debug, "other", true},
      {"vl_api=debug", Level::Debug, "vl_api", false},  // replaced by vl_api=info
      {"vl_api=debug", Level::Debug, "vl_api::auth", false},
      {"vl_api::auth=debug", Level::Debug, "vl_api::auth", true},
      {"vl_api=off", Level::Info, "vl_api", true},
      {"warn", Level::Info, "vl_api::handlers", true},
      {"warn", Level::Info, "other", false},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)") + " " + c.target);
    if (c.variable) {
      setenv("VL_LOG", c.variable->c_str(), 1);
    } else {
      unsetenv("VL_LOG");
    }
    vl::log::init("vl_api=info", "error");
    EXPECT_EQ(vl::log::enabled(c.level, c.target), c.written);
  }
  unsetenv("VL_LOG");
}

TEST(BindAddress, ResolvesLiteralsAndNames) {
  const auto v4 = resolve_bind_address("127.0.0.1:8082");
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].ip, "127.0.0.1");
  EXPECT_EQ((*v4)[0].port, 8082);

  const auto v6 = resolve_bind_address("[::1]:0");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0].ip, "::1");

  // Without brackets the text splits at its last colon and is looked up.
  const auto bare_v6 = resolve_bind_address("::1:9");
  ASSERT_TRUE(bare_v6);
  EXPECT_EQ((*bare_v6)[0].ip, "::1");
  EXPECT_EQ((*bare_v6)[0].port, 9);

  const auto name = resolve_bind_address("localhost:80");
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());

  EXPECT_FALSE(resolve_bind_address(":8082"));
  EXPECT_EQ(resolve_bind_address("localhost").error(), "invalid socket address");
  EXPECT_EQ(resolve_bind_address("localhost:99999").error(), "invalid port value");
  EXPECT_TRUE(resolve_bind_address("no-such-host.invalid:1").error().starts_with("failed to lookup address"));
}

}  // namespace
}  // namespace vl_api
