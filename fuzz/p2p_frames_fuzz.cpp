// libFuzzer target for the decoders that read bytes straight from peers:
// varints, multistream-select messages, Noise frame lengths and handshake
// messages, and Yamux headers driven through a whole session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "network/p2p/multistream.h"
#include "network/p2p/noise.h"
#include "network/p2p/varint.h"
#include "network/p2p/yamux_frame.h"
#include "network/p2p/yamux_session.h"

namespace {

using namespace velmora::p2p;

#define CHECK(cond)            \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// Splits the input into pieces whose sizes come from the input itself, so the
// decoders see messages cut at every possible place.
template <class F>
void in_pieces(std::span<const std::uint8_t> data, F feed) {
  while (!data.empty()) {
    const std::size_t take = std::min<std::size_t>(data.size(), 1 + data[0] % 64);
    feed(data.first(take));
    data = data.subspan(take);
  }
}

void fuzz_varint(std::span<const std::uint8_t> data) {
  const auto d = decode_uvarint(data);
  if (d.status == VarintStatus::Ok) {
    const auto again = encode_uvarint(d.value);
    CHECK(again.size() == d.length);
    CHECK(std::equal(again.begin(), again.end(), data.begin()));
  }
}

void fuzz_multistream(std::span<const std::uint8_t> data) {
  MultistreamDecoder decoder;
  bool failed = false;
  in_pieces(data, [&](std::span<const std::uint8_t> piece) {
    if (failed) return;
    decoder.feed(piece);
    for (;;) {
      auto m = decoder.next();
      if (!m) {
        failed = true;
        return;
      }
      if (!m->has_value()) break;
      CHECK((*m)->size() < kMaxMultistreamMessage);
      const auto encoded = encode_multistream_message(**m);
      CHECK(encoded.back() == '\n');
    }
  });
}

void fuzz_noise_frames(std::span<const std::uint8_t> data) {
  noise::FrameDecoder decoder;
  std::size_t total = 0;
  in_pieces(data, [&](std::span<const std::uint8_t> piece) {
    decoder.feed(piece);
    while (auto frame = decoder.next()) {
      CHECK(frame->size() <= noise::kMaxFrame);
      total += 2 + frame->size();
    }
  });
  CHECK(total + decoder.take_remaining().size() <= data.size());
}

void fuzz_noise_handshake(std::span<const std::uint8_t> data) {
  static const auto identity = vl::ed25519::SigningKey::from_seed({});
  static const auto static_key = vl::x25519::KeyPair{{1}, vl::x25519::public_key({1})};
  // As responder reading message 1, then as initiator reading message 2.
  noise::Handshake responder(noise::Handshake::Role::Responder, identity, static_key, static_key);
  // A small-order ephemeral key makes the answer fail; that is a refusal, not a fault.
  if (responder.read_message(data).ok()) (void)responder.write_message();
  noise::Handshake initiator(noise::Handshake::Role::Initiator, identity, static_key, static_key);
  CHECK(initiator.write_message().ok());
  if (initiator.read_message(data).ok()) CHECK(initiator.remote_peer().has_value());
}

void fuzz_yamux(std::span<const std::uint8_t> data, yamux::Session::Role role) {
  if (data.size() >= yamux::kHeaderSize) {
    const auto h = yamux::decode_header(data.first<yamux::kHeaderSize>());
    if (h) {
      const auto back = yamux::encode_header(*h);
      CHECK(std::equal(back.begin(), back.end(), data.begin()));
    }
  }
  yamux::Session session(role, yamux::Config{.max_streams = 8, .initial_window = 4096, .split_send_size = 512});
  std::vector<std::uint32_t> streams;
  bool failed = false;
  const std::vector<std::uint8_t> reply(700, 0x42);
  in_pieces(data, [&](std::span<const std::uint8_t> piece) {
    if (failed) return;
    if (!session.receive(piece)) {
      failed = true;
      return;
    }
    for (auto id : session.take_inbound()) streams.push_back(id);
    CHECK(session.stream_count() <= 8);
    // Act like an application on every stream: read, answer, close or reset.
    for (auto id : streams) {
      const auto got = session.read(id, 1000);
      if (!got.empty()) session.write(id, reply);
      if (session.remote_closed(id)) session.close_write(id);
      if (got.size() > 2000) session.reset(id);
    }
    if (piece[0] % 7 == 0) (void)session.open_stream();
    if (session.pending_output() > (1u << 20)) (void)session.take_output();
  });
  (void)session.take_output();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> data(bytes + 1, size - 1);
  switch (bytes[0] % 6) {
    case 0: fuzz_varint(data); break;
    case 1: fuzz_multistream(data); break;
    case 2: fuzz_noise_frames(data); break;
    case 3: fuzz_noise_handshake(data); break;
    case 4: fuzz_yamux(data, yamux::Session::Role::Server); break;
    case 5: fuzz_yamux(data, yamux::Session::Role::Client); break;
  }
  return 0;
}
