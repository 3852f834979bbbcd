// The mDNS packet reader against hand-made datagrams (what js-libp2p sends,
// and what a hostile sender might), the writer read back, and the expiry book.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/mdns/discovery.h"
#include "network/mdns/packet.h"

namespace velmora::p2p::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// kJsPeer stands for the remote node that announces itself; kOther is passed to read_announcements
// as the local peer, so records naming it count as our own.
const std::string kJsPeer = "12D3KooWHEyzDfi5R6aMTcqzYzb1mKxRzBV573AUWBNgSUAhiV1F";
const std::string kOther = "12D3KooWFnh3nAg4zngX3Dk5eTpBU5s2jcPMLxSTC5MMXj7c1N7Z";

PeerId id(const std::string& text) { return PeerId::parse(text).value(); }

// Writes `v` big-endian, as DNS wants: 0x8400 becomes the bytes 0x84, 0x00.
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Encodes a dotted name as DNS labels, each a length byte then its text, closed by a zero byte:
// "a.bc" gives 1 'a' 2 'b' 'c' 0, and an empty string gives the lone 0.
Bytes name(const std::string& dotted) {
  Bytes out;
  std::size_t at = 0;
  while (at < dotted.size()) {
    const std::size_t dot = std::min(dotted.find('.', at), dotted.size());
    out.push_back(static_cast<std::uint8_t>(dot - at));
    out.insert(out.end(), dotted.begin() + at, dotted.begin() + dot);
    at = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A 12-byte DNS header: the six 16-bit fields are ID, flags, question, answer, authority and
// additional counts, with ID and authority count left zero.
Bytes header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers, std::uint16_t additionals) {
  Bytes b;
  for (std::uint16_t v : {std::uint16_t{0}, flags, questions, answers, std::uint16_t{0}, additionals}) u16(b, v);
  return b;
}

// One resource record: owner name, type, class 1, the 32-bit TTL as two 16-bit halves, then the
// data length and the data.
Bytes record(const Bytes& owner, std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
  Bytes b = owner;
  u16(b, type);
  u16(b, 1);
  u16(b, static_cast<std::uint16_t>(ttl >> 16));
  u16(b, static_cast<std::uint16_t>(ttl));
  u16(b, static_cast<std::uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A single TXT character-string: one length byte, so `text` must stay under 256 bytes.
Bytes txt(const std::string& text) {
  Bytes b{static_cast<std::uint8_t>(text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The instance label is 63 bytes, the longest a DNS label may be.
const std::string kInstance = std::string(63, 'z') + "._p2p._udp.local";
// The PTR from the service name to the instance, which read_announcements needs before it takes
// the instance's TXT records.
const Bytes kPtr = record(name("_p2p._udp.local"), kTypePtr, 120, name(kInstance));
Bytes dnsaddr(const std::string& multiaddr, std::uint32_t ttl = 120) {
  return record(name(kInstance), kTypeTxt, ttl, txt("dnsaddr=" + multiaddr));
}
const std::string kJsAddress = "/ip4/127.0.0.1/tcp/42557/p2p/" + kJsPeer;

// `reads` says whether read_packet should accept the bytes at all; `announced` is checked only
// when it does.
struct Case {
  std::string name;
  Bytes packet;
  bool reads;
  // "address ttl" per announcement read with kOther as the local peer.
  std::vector<std::string> announced;
};

class PacketReader : public ::testing::TestWithParam<Case> {};

TEST_P(PacketReader, ReadsWhatItShould) {
  const Case& c = GetParam();
  const auto packet = read_packet(c.packet);
  // On an unexpected failure, the reader's error text is shown.
  ASSERT_EQ(static_cast<bool>(packet), c.reads) << (packet ? "" : packet.error());
  if (!packet) return;
  std::vector<std::string> got;
  for (const Announcement& a : read_announcements(*packet, id(kOther))) {
    got.push_back(a.peer.to_base58() + " " + a.address.to_string() + " " + std::to_string(a.ttl));
  }
  EXPECT_EQ(got, c.announced);
}

// The expected line for kJsAddress: the reader drops the trailing /p2p part from the address and
// keeps the record's TTL.
const std::string kJsSeen = kJsPeer + " /ip4/127.0.0.1/tcp/42557 120";

// The TXT's owner name given as a pointer to the PTR's target (offset 12 +
// the service name's 17 bytes + 10 of type, class, TTL and length).
Bytes compressed_response() {
  Bytes b = header(0x8400, 0, 1, 1) + kPtr;
  // The top two bits 0xC0 mark a DNS compression pointer; 39 is the offset worked out in the
  // comment above.
  Bytes pointer{0xC0, 39};
  return b + record(pointer, kTypeTxt, 120, txt("dnsaddr=" + kJsAddress));
}

// The rejected datagrams each break one bound: a pointer at offset 12 points at itself, one at 14
// points past its own position, 0x40 is a label prefix with reserved bits, a record claims 50 data
// bytes with 1 present, a TXT string claims 9 bytes inside 2, four 63-byte labels make a 257-byte
// name, and 60000 answers are counted in a bare header.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, PacketReader,
    ::testing::Values(
        Case{"JsResponse", header(0x8400, 0, 2, 0) + kPtr + dnsaddr(kJsAddress), true, {kJsSeen}},
        Case{"TxtInAdditionals", header(0x8400, 0, 1, 1) + kPtr + dnsaddr(kJsAddress), true, {kJsSeen}},
        Case{"CompressedOwnerName", compressed_response(), true, {kJsSeen}},
        Case{"NoPtrForTheService", header(0x8400, 0, 1, 0) + dnsaddr(kJsAddress), true, {}},
        Case{"OurOwnAnnouncement",
             header(0x8400, 0, 2, 0) + kPtr + dnsaddr("/ip4/127.0.0.1/tcp/1/p2p/" + kOther),
             true,
             {}},
        Case{"AddressWithoutPeerId", header(0x8400, 0, 2, 0) + kPtr + dnsaddr("/ip4/127.0.0.1/tcp/1"), true, {}},
        Case{"NotATcpOverIp4Address",
             header(0x8400, 0, 2, 0) + kPtr + dnsaddr("/dns4/evil\x1b[31m/tcp/1/p2p/" + kJsPeer),
             true,
             {}},
        Case{"QueryAnnouncesNothing", header(0, 0, 2, 0) + kPtr + dnsaddr(kJsAddress), true, {}},
        Case{"TruncatedHeader", Bytes{0, 0, 0x84}, false, {}},
        Case{"PointerToItself", header(0x8400, 0, 1, 0) + Bytes{0xC0, 12} + Bytes(8, 0), false, {}},
        Case{"PointerForwards", header(0x8400, 0, 1, 0) + Bytes{0xC0, 14, 0} + Bytes(10, 0), false, {}},
        Case{"ReservedLabelBits", header(0, 1, 0, 0) + Bytes{0x40, 'a', 0, 0, 12, 0, 1}, false, {}},
        Case{"DataLongerThanPacket",
             header(0x8400, 0, 1, 0) + name("a") + Bytes{0, 16, 0, 1, 0, 0, 0, 1, 0, 50, 3},
             false,
             {}},
        Case{"TxtStringPastItsRecord",
             header(0x8400, 0, 1, 0) + record(name("a"), kTypeTxt, 1, Bytes{9, 'x'}),
             false,
             {}},
        Case{"NameOverTwoHundredFiftyFiveBytes",
             header(0, 1, 0, 0) +
                 name(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                      std::string(63, 'd')) +
                 Bytes{0, 12, 0, 1},
             false,
             {}},
        Case{"CountsBeyondThePacket", header(0x8400, 0, 60000, 0), false, {}}),
    [](const auto& info) { return info.param.name; });

TEST(PacketWriter, ResponseReadsBackAsOurAnnouncement) {
  const std::vector<std::string> addresses = {"/ip4/127.0.0.1/tcp/5000/p2p/" + kJsPeer,
                                              "/ip4/10.0.0.2/tcp/5000/p2p/" + kJsPeer,
                                              "/ip4/10.0.0.3/tcp/5000/p2p/" + kJsPeer + std::string(300, 'x')};
  // Written with TTL 360 for the instance label of 63 'q's.
  const auto packet = read_packet(write_response(std::string(63, 'q'), addresses, 360));
  ASSERT_TRUE(static_cast<bool>(packet));
  ASSERT_EQ(packet->answers.size(), 3u) << "the address too long for a TXT string is left out";
  EXPECT_EQ(packet->answers[0].ptr, std::string(63, 'q') + "._p2p._udp.local");
  // Only the first two addresses come back as announcements, each without its /p2p suffix.
  const auto seen = read_announcements(*packet, id(kOther));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].address.to_string(), "/ip4/10.0.0.2/tcp/5000");
  EXPECT_EQ(seen[1].ttl, 360u);
  // Read with kJsPeer as the local peer, every record is our own and none is reported.
  EXPECT_TRUE(read_announcements(*packet, id(kJsPeer)).empty());
}

TEST(PacketWriter, QueryAsksForTheService) {
  const auto packet = read_packet(write_query());
  ASSERT_TRUE(static_cast<bool>(packet));
  EXPECT_TRUE(asks_for_service(*packet));
  // A question for another service name must not count as asking for ours.
  EXPECT_FALSE(
      asks_for_service(read_packet(header(0, 1, 0, 0) + name("_other._udp.local") + Bytes{0, 12, 0, 1}).value()));
}

// Each (peer, address) pair is reported once, lives by the TTL of the latest
// record that announced it, and is reported again only after it expired.
TEST(Discovery, ReportsNewPairsAndExpiresThemByTtl) {
  using std::chrono::seconds;
  // A fixed start point keeps the test off the real clock; every later time is an offset from it.
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  const PeerId js = id(kJsPeer);
  const auto a = Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value();
  const auto b = Multiaddr::parse("/ip4/127.0.0.1/tcp/2").value();
  Discovery book;
  EXPECT_EQ(book.announced({{js, a, 120}, {js, b, 120}}, t0).size(), 2u);
  EXPECT_TRUE(book.announced({{js, a, 120}}, t0 + seconds(60)).empty()) << "known pairs are not reported again";
  // An expiry is due exactly at its deadline: b, announced at t0 with TTL 120, goes at t0+120,
  // while a was renewed at t0+60.
  EXPECT_EQ(book.expire(t0 + seconds(120)), (std::vector<PeerAddress>{{js, b}})) << "b was not renewed";
  EXPECT_TRUE(book.expire(t0 + seconds(179)).empty()) << "a lives 120 s from its renewal";
  EXPECT_EQ(book.expire(t0 + seconds(180)), (std::vector<PeerAddress>{{js, a}}));
  // A TTL of 0 for a pair the book no longer holds reports nothing.
  EXPECT_TRUE(book.announced({{js, a, 0}}, t0 + seconds(200)).empty()) << "a goodbye for an unknown pair adds nothing";
  // After its expiry, a is reported once more as new.
  EXPECT_EQ(book.announced({{js, a, 120}}, t0 + seconds(201)).size(), 1u) << "an expired pair is new again";
}

}  // namespace
}  // namespace velmora::p2p::mdns
