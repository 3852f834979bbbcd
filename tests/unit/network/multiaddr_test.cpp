/*
 * Checks that Multiaddr::parse accepts each supported protocol and prints it back in canonical
 * form, that each refused form gets its own error text, and that tcp_target and peer_id read the
 * dial host, port and peer from a parsed address.
 */
#include "network/p2p/multiaddr.h"

#include <gtest/gtest.h>

namespace velmora::p2p {
namespace {

constexpr const char* kPeer = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";

// The canonical form shortens IPv6, rewrites ipfs as p2p and drops a trailing slash.
TEST(Multiaddr, ParsesAndFormatsSupportedProtocols) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001"},
      {"/ip6/::1/tcp/0", "/ip6/::1/tcp/0"},
      {"/ip6/0:0:0:0:0:0:0:1/tcp/5", "/ip6/::1/tcp/5"},
      {"/dns4/node.example/tcp/443", "/dns4/node.example/tcp/443"},
      {"/dns/example.org/tcp/1/p2p/" + std::string(kPeer), "/dns/example.org/tcp/1/p2p/" + std::string(kPeer)},
      {"/ip4/10.0.0.1/tcp/7/ipfs/" + std::string(kPeer), "/ip4/10.0.0.1/tcp/7/p2p/" + std::string(kPeer)},
      {"/dnsaddr/bootstrap.example", "/dnsaddr/bootstrap.example"},
      {"/ip4/1.2.3.4/tcp/9/", "/ip4/1.2.3.4/tcp/9"},
  };
  for (const auto& c : cases) {
    const auto addr = Multiaddr::parse(c.text);
    // On failure the parse error message is printed beside the input.
    ASSERT_TRUE(addr.ok()) << c.text << ": " << addr.error().message;
    EXPECT_EQ(addr->to_string(), c.canonical);
  }
}

TEST(Multiaddr, ParseErrorsSayWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "empty multiaddress"},
      {"ip4/1.2.3.4", "multiaddress 'ip4/1.2.3.4' must start with '/'"},
      {"/ip4/1.2.3.4/udp/9", "unknown protocol 'udp'"},
      {"/ip4/1.2.3.4/tcp", "missing value for protocol 'tcp'"},
      {"/ip4/1.2.3.4/tcp/", "missing value for protocol 'tcp'"},
      {"/ip4/256.0.0.1/tcp/1", "invalid IPv4 address '256.0.0.1'"},
      {"/ip6/::g/tcp/1", "invalid IPv6 address '::g'"},
      {"/ip4/1.2.3.4/tcp/65536", "invalid port '65536'"},
      {"/ip4/1.2.3.4/tcp/-1", "invalid port '-1'"},
      {"/ip4/1.2.3.4/tcp/1/p2p/xyz0", "invalid peer id 'xyz0': not base58"},
      {"//tcp/1", "empty protocol name in '//tcp/1'"},
  };
  // Each text must be refused with exactly this message; the empty tcp value fails the same way
  // with or without a trailing slash.
  for (const auto& c : cases) {
    const auto addr = Multiaddr::parse(c.text);
    ASSERT_FALSE(addr.ok()) << c.text;
    EXPECT_EQ(addr.error().message, c.error);
  }
}

TEST(Multiaddr, GivesTheDialTargetAndPeerId) {
  const auto addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/" + std::string(kPeer)).value();
  const auto target = addr.tcp_target();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->host, "127.0.0.1");
  EXPECT_EQ(target->port, 4001);
  ASSERT_TRUE(addr.peer_id().has_value());
  EXPECT_EQ(addr.peer_id()->to_base58(), kPeer);
  // Addresses that name no TCP endpoint cannot be dialled.
  for (const char* text : {"/dnsaddr/x.example", "/tcp/1/ip4/1.2.3.4", "/ip4/1.2.3.4"}) {
    // Each text parses, since the result is dereferenced, but none yields a target: dnsaddr has no
    // port, tcp before the host does not count, and an ip4 alone has no tcp part.
    EXPECT_FALSE(Multiaddr::parse(text)->tcp_target().has_value()) << text;
  }
}

}  // namespace
}  // namespace velmora::p2p
