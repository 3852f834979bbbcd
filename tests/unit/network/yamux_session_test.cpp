/*
 * These tests drive a stream-multiplexing Session purely through bytes: take_output drains the
 * frames a side has queued, and receive consumes the peer's bytes, with no sockets involved. The
 * SessionPair fixture joins a client and a server and pumps output between them. That covers
 * stream opening and acknowledgement, data transfer with half-close, flow-control windows, ping,
 * reset, the stream limit and go-away. Separate tests feed single sessions malformed input that
 * must end the session, and measure how much queued output counts as answers to the peer.
 * headers_of parses captured output back into headers, so tests can check framing without
 * comparing raw payload bytes.
 */
#include "network/p2p/yamux_session.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tests/support/hex_bytes.h"

namespace velmora::p2p::yamux {
namespace {

using vl::hex_encode;
using vl::test::unhex;

// Steps through the buffer one header at a time. Only Data frames have a body after the header, so
// only their length is skipped. A trailing fragment shorter than a header is left unread.
std::vector<FrameHeader> headers_of(const std::vector<std::uint8_t>& wire) {
  std::vector<FrameHeader> out;
  std::size_t pos = 0;
  while (pos + kHeaderSize <= wire.size()) {
    const auto h = decode_header(std::span<const std::uint8_t, kHeaderSize>(wire.data() + pos, kHeaderSize)).value();
    out.push_back(h);
    pos += kHeaderSize + (h.type == FrameType::Data ? h.length : 0);
  }
  return out;
}

struct SessionPair : ::testing::Test {
  Session client{Session::Role::Client};
  Session server{Session::Role::Server};

  // Moves queued frames both ways until neither side has anything to say.
  void pump() {
    // The cap of 16 rounds stops two sides that keep answering each other from looping forever.
    // Both outputs are taken before either side receives, so a reply produced in one round is
    // delivered in the next.
    for (int i = 0; i < 16; ++i) {
      auto c = client.take_output();
      auto s = server.take_output();
      if (c.empty() && s.empty()) return;
      ASSERT_TRUE(server.receive(c).ok());
      ASSERT_TRUE(client.receive(s).ok());
    }
  }
  // Opens a stream on the client and pumps so the server receives the opening frame and
  // acknowledges it. It then checks that the server reports exactly this one new stream.
  // take_inbound drains that list, so a later call starts empty.
  std::uint32_t open_and_accept() {
    const auto id = client.open_stream().value();
    pump();
    const auto inbound = server.take_inbound();
    EXPECT_EQ(inbound, std::vector<std::uint32_t>{id});
    return id;
  }
};

// The client numbers its streams from 1 and the server from 2. Fed the client's opening bytes, the
// server queues exactly one reply, a WindowUpdate with kAck for stream 1 and zero length, and
// lists stream 1 as inbound.
TEST_F(SessionPair, OpeningSendsWindowUpdateSynAndIsAcknowledged) {
  EXPECT_EQ(client.open_stream().value(), 1u);
  EXPECT_EQ(hex_encode(client.take_output()), "000100010000000100000000");
  EXPECT_EQ(server.open_stream().value(), 2u);
  const auto out = server.take_output();
  ASSERT_TRUE(server.receive(unhex("000100010000000100000000")).ok());
  const auto ack = headers_of(server.take_output());
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0], (FrameHeader{FrameType::WindowUpdate, kAck, 1, 0}));
  EXPECT_EQ(server.take_inbound(), std::vector<std::uint32_t>{1});
}

// After the client closes its write side, the server still has the 2 bytes to read and sees
// remote_closed. The stream stays Open because the server's own direction is still writable. Once
// the server closes too, the stream is Gone on that side at once, and on the client after the
// pump. Both sessions then drop it from stream_count.
TEST_F(SessionPair, DataFlowsAndHalfClosesEndTheStream) {
  const auto id = open_and_accept();
  const std::vector<std::uint8_t> hello{'h', 'i'};
  EXPECT_EQ(client.write(id, hello), 2u);
  client.close_write(id);
  pump();
  EXPECT_EQ(server.readable(id), 2u);
  EXPECT_TRUE(server.remote_closed(id));
  EXPECT_EQ(server.read(id, 100), hello);
  EXPECT_EQ(server.state(id), Session::StreamState::Open);  // server may still write
  EXPECT_EQ(server.write(id, hello), 2u);
  server.close_write(id);
  EXPECT_EQ(server.state(id), Session::StreamState::Gone);
  pump();
  EXPECT_EQ(client.read(id, 100), hello);
  EXPECT_EQ(client.state(id), Session::StreamState::Gone);
  EXPECT_EQ(client.stream_count() + server.stream_count(), 0u);
}

// A 300 KiB write is cut to 256 KiB, which leaves the send window at 0. The data goes out as 16
// frames of 16 KiB each (16 × 16 KiB = 256 KiB). The server returns no credit after the first 64
// KiB read. After the second read, 128 KiB (half the window) has been consumed, so the pump
// delivers an update that restores 128 KiB to the client.
TEST_F(SessionPair, WindowLimitsTheSenderUntilTheReaderReturnsCredit) {
  const auto id = open_and_accept();
  const std::vector<std::uint8_t> big(300 * 1024, 0x5a);
  EXPECT_EQ(client.write(id, big), 256u * 1024);
  EXPECT_EQ(client.send_window(id), 0u);
  // Written in 16 KiB frames.
  const auto wire = client.take_output();
  const auto frames = headers_of(wire);
  EXPECT_EQ(frames.size(), 16u);
  for (const auto& f : frames) EXPECT_EQ(f.length, 16u * 1024);
  ASSERT_TRUE(server.receive(wire).ok());
  EXPECT_EQ(server.read(id, 64 * 1024).size(), 64u * 1024);
  EXPECT_TRUE(server.take_output().empty());  // under half a window: no credit yet
  EXPECT_EQ(server.read(id, 64 * 1024).size(), 64u * 1024);
  pump();
  EXPECT_EQ(client.send_window(id), 128u * 1024);
}

// A ping request is answered with the acknowledgement flag and an unchanged opaque value.
TEST_F(SessionPair, PingIsAnsweredWithTheSameValue) {
  ASSERT_TRUE(server.receive(unhex("000200010000000000000000")).ok());
  EXPECT_EQ(hex_encode(server.take_output()), "000200020000000000000000");
  ASSERT_TRUE(server.receive(unhex("0002000100000000deadbeef")).ok());
  EXPECT_EQ(hex_encode(server.take_output()), "0002000200000000deadbeef");
  // An answer nobody asked for is ignored.
  EXPECT_TRUE(server.receive(unhex("000200020000000000000007")).ok());
}

// Once the server's reset reaches the client, the client's stream state is Reset and its writes
// take 0 bytes.
TEST_F(SessionPair, ResetIsSeenByTheOtherSide) {
  const auto id = open_and_accept();
  server.reset(id);
  pump();
  EXPECT_EQ(client.state(id), Session::StreamState::Reset);
  EXPECT_EQ(client.write(id, std::vector<std::uint8_t>{1}), 0u);
  // Late frames for the reset stream do not hurt the session.
  EXPECT_TRUE(server.receive(unhex("000100000000000100000010")).ok());
}

// With max_streams = 2, the first two opening frames are accepted and reported inbound. The third
// is answered with kRst instead. That makes three replies: two acknowledgements and then the
// reset, in arrival order.
TEST_F(SessionPair, StreamsBeyondTheLimitAreRefusedWithReset) {
  Session small(Session::Role::Server, Config{.max_streams = 2});
  for (std::uint32_t id : {1u, 3u, 5u}) {
    const auto h = encode_header(FrameHeader{FrameType::WindowUpdate, kSyn, id, 0});
    ASSERT_TRUE(small.receive(h).ok());
  }
  EXPECT_EQ(small.take_inbound(), (std::vector<std::uint32_t>{1, 3}));
  const auto replies = headers_of(small.take_output());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2], (FrameHeader{FrameType::WindowUpdate, kRst, 5, 0}));
}

// A go-away from the peer is recorded, and from then on open_stream fails.
TEST_F(SessionPair, GoAwayStopsNewStreams) {
  ASSERT_TRUE(client.receive(unhex("000300000000000000000000")).ok());
  EXPECT_TRUE(client.remote_went_away());
  EXPECT_FALSE(client.open_stream().ok());
}

// Each case must make receive fail, and the session must finish its output with the same go-away
// frame whatever the cause.
TEST(YamuxProtocolErrors, EndTheSessionWithGoAwayProtocolError) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // syn3 opens stream 3 as a valid client stream, so the cases after it can break per-stream rules
  // on a stream that exists.
  const std::string syn3 = "000100010000000300000000";
  // In "data beyond the stream window", the filler of 2 × 256 × 1024 hex digits decodes to 256
  // KiB, which uses exactly one full window. The following one-byte Data frame is then over the
  // limit.
  const Case cases[] = {
      {"bad version", "010000000000000100000000"},
      {"unknown type", "000500000000000100000000"},
      {"wrong parity", "000100010000000200000000"},
      {"duplicate stream", syn3 + syn3},
      {"ping on a stream", "000200010000000100000000"},
      {"ping with both flags", "000200030000000000000000"},
      {"stream frame on stream 0", "000100000000000000000001"},
      {"data frame beyond any window",
       "0000000000000003"
       "00040001"},
      {"data beyond the stream window", syn3 +
                                            "0000000000000003"
                                            "00040000" +
                                            std::string(2 * 256 * 1024, '0') +
                                            "0000000000000003"
                                            "00000001"
                                            "00"},
      {"window overflow", syn3 + "0001000000000003ffffffff"},
      {"data after fin", syn3 + "000100040000000300000000" +
                             "000000000000000300000001"
                             "00"},
  };
  // A fresh server per case keeps one case's failure from affecting the next.
  for (const auto& c : cases) {
    Session s(Session::Role::Server);
    const auto result = s.receive(unhex(c.wire));
    EXPECT_FALSE(result.ok()) << c.name;
    const auto out = s.take_output();
    ASSERT_GE(out.size(), 12u) << c.name;
    // Only the last 12 bytes are compared because earlier frames may already have drawn replies,
    // such as the acknowledgement of syn3. The go-away must come after them.
    EXPECT_EQ(hex_encode(std::span(out).last(12)), "000300000000000000000001") << c.name;
  }
}

}  // namespace
}  // namespace velmora::p2p::yamux

namespace velmora::p2p::yamux {
namespace {

// Only frames queued in answer to the peer's count as what it makes us keep:
// our own writes do not, and taking the output clears the count.
TEST(YamuxAnswers, PongsAndRefusalsCountOurOwnDataDoesNot) {
  // Each session first pings, opens a stream and writes 1000 bytes. None of this counts as an
  // answer (answer_output 0), though all of it stays pending. Three pings are answered with three
  // 12-byte headers (3 × 12 = 36). An acknowledgement of our own ping gets no reply (0). A
  // peer-opened stream is acknowledged with one header (12). pending_output is at least 1000 +
  // expected because our own queued bytes are still there.
  struct Case {
    const char* name;
    std::vector<FrameHeader> from_peer;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"three pings",
       {{FrameType::Ping, kSyn, 0, 1}, {FrameType::Ping, kSyn, 0, 2}, {FrameType::Ping, kSyn, 0, 3}},
       36},
      {"a ping answer we asked for is not answered", {{FrameType::Ping, kAck, 0, 7}}, 0},
      {"an opened stream is acknowledged", {{FrameType::WindowUpdate, kSyn, 2, 0}}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(Session::Role::Client);
    session.ping(7);
    const auto own = session.open_stream().value();
    ASSERT_EQ(session.write(own, std::vector<std::uint8_t>(1000, 1)), 1000u);
    EXPECT_EQ(session.answer_output(), 0u);
    std::vector<std::uint8_t> wire;
    for (const auto& h : c.from_peer) {
      const auto bytes = encode_header(h);
      wire.insert(wire.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(session.receive(wire).ok());
    EXPECT_EQ(session.answer_output(), c.expected);
    EXPECT_GE(session.pending_output(), 1000u + c.expected);
    session.take_output();
    EXPECT_EQ(session.answer_output(), 0u);
  }
}

}  // namespace
}  // namespace velmora::p2p::yamux
