/*
 * Parses mDNS datagrams from the link into questions and records, and builds our own query and
 * response. A cursor-based Reader does all bounds checking; read_packet drives it over the header
 * and sections, and read_announcements filters the parsed records down to peer addresses.
 */
#include "network/mdns/packet.h"

#include <fmt/format.h>

namespace velmora::p2p::mdns {
namespace {

// A DNS name is at most 255 bytes on the wire; every pointer must go to an
// earlier offset than the one it was read at, so a chain ends.
constexpr std::size_t kMaxNameLength = 255;
// One packet's records; an mDNS packet fits one datagram, so this is plenty.
constexpr std::size_t kMaxEntries = 256;

// Every reader method either consumes exactly its field and returns true, or returns false with
// the cursor possibly part-way, after which the caller abandons the packet.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u16(std::uint16_t& out) {
    // Checked as size minus pos so the test cannot overflow. Example: bytes 0x12 0x34 give 0x1234.
    if (bytes_.size() - pos_ < 2) return false;
    out = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t hi = 0;
    std::uint16_t lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    out = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }

  // Reads the name at the cursor, following pointers, and moves the cursor
  // past the name's own bytes.
  bool name(std::string& out) {
    out.clear();
    std::size_t at = pos_;
    std::size_t wire_length = 0;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) return false;
      const std::uint8_t length = bytes_[at];
      // Top two bits set mark a compression pointer whose 14-bit target is the low six bits plus
      // the next byte; for example 0xC0 0x0C points at offset 12.
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return false;
        const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | bytes_[at + 1];
        // Only the first pointer moves the cursor, to just past its two bytes; labels read after a
        // jump lie elsewhere and must not move it.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        // Each target must be strictly below the current offset, so offsets fall on every jump and
        // a pointer loop cannot run forever.
        if (target >= at) return false;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return false;
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      // Counts each label's length byte plus its bytes across jumps, so a name assembled from
      // pointed-to pieces is still held to 255.
      wire_length += length + 1;
      if (wire_length > kMaxNameLength || at + 1 + length > bytes_.size()) return false;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
      at += 1 + length;
    }
  }

  bool record(Record& out) {
    std::uint16_t klass = 0;
    std::uint16_t rdlength = 0;
    if (!name(out.name) || !u16(out.type) || !u16(klass) || !u32(out.ttl) || !u16(rdlength)) return false;
    // rdlength bounds the record data; the cursor is set to its end afterwards, so unknown types
    // are skipped whole.
    if (bytes_.size() - pos_ < rdlength) return false;
    const std::size_t end = pos_ + rdlength;
    if (out.type == kTypePtr) {
      // The target may point anywhere earlier, but must lie inside the data.
      if (!name(out.ptr) || pos_ > end) return false;
    } else if (out.type == kTypeTxt) {
      std::size_t at = pos_;
      while (at < end) {
        // Each TXT character string is a length byte and that many bytes; one running past the
        // record data rejects the record.
        const std::size_t length = bytes_[at];
        if (at + 1 + length > end) return false;
        out.txt.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
        at += 1 + length;
      }
    }
    pos_ = end;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

// Names we write are ours (the service and a random instance label), so no
// compression is needed; labels longer than 63 bytes are cut.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  // Example: "_p2p._udp.local" becomes 4 _p2p 4 _udp 5 local 0, each label prefixed by its length
  // byte.
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.size() > 63) label = label.substr(0, 63);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
}

void put_header(std::vector<std::uint8_t>& out, std::uint16_t flags, std::uint16_t questions, std::uint16_t answers) {
  put_u16(out, 0);  // mDNS ids are zero
  put_u16(out, flags);
  put_u16(out, questions);
  put_u16(out, answers);
  put_u16(out, 0);
  put_u16(out, 0);
}

void put_record_start(std::vector<std::uint8_t>& out, std::string_view name, std::uint16_t type, std::uint32_t ttl) {
  put_name(out, name);
  put_u16(out, type);
  put_u16(out, kClassIn);
  put_u32(out, ttl);
}

}  // namespace

vl::Result<Packet, std::string> read_packet(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Packet packet;
  std::uint16_t id = 0;
  std::uint16_t counts[4] = {};
  // The ID is read only to advance past it; the counts follow in question, answer, authority,
  // additional order.
  if (!reader.u16(id) || !reader.u16(packet.flags)) return vl::Err(std::string("short header"));
  for (auto& count : counts) {
    if (!reader.u16(count)) return vl::Err(std::string("short header"));
  }
  // Summed in size_t so four counts of up to 65535 cannot wrap before the comparison.
  if (static_cast<std::size_t>(counts[0]) + counts[1] + counts[2] + counts[3] > kMaxEntries) {
    return vl::Err(std::string("too many entries"));
  }
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question question;
    std::uint16_t klass = 0;
    if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(klass)) {
      return vl::Err(fmt::format("malformed question {}", i));
    }
    packet.questions.push_back(std::move(question));
  }
  for (int section = 1; section <= 3; ++section) {
    for (std::uint16_t i = 0; i < counts[section]; ++i) {
      Record record;
      // Authority records are still parsed so the cursor reaches the additionals, but they are not
      // kept.
      if (!reader.record(record)) return vl::Err(fmt::format("malformed record {} of section {}", i, section));
      if (section == 1) packet.answers.push_back(std::move(record));
      if (section == 3) packet.additionals.push_back(std::move(record));
    }
  }
  return packet;
}

std::vector<std::uint8_t> write_query() {
  std::vector<std::uint8_t> out;
  put_header(out, 0, 1, 0);
  put_name(out, kServiceName);
  put_u16(out, kTypePtr);
  put_u16(out, kClassIn);
  return out;
}

std::vector<std::uint8_t> write_response(std::string_view instance_name, const std::vector<std::string>& addresses,
                                         std::uint32_t ttl) {
  std::vector<std::string_view> kept;
  for (const std::string& address : addresses) {
    // Eight is the length of the "dnsaddr=" prefix; a TXT string's length byte allows 255, so 247
    // characters is the longest address kept.
    if (address.size() + 8 <= 255) kept.push_back(address);
  }
  const std::string instance = fmt::format("{}.{}", instance_name, kServiceName);
  std::vector<std::uint8_t> out;
  // Flags 0x8400 mark an authoritative response; the answer count is the PTR plus one TXT per kept
  // address.
  put_header(out, 0x8400, 0, static_cast<std::uint16_t>(1 + kept.size()));
  put_record_start(out, kServiceName, kTypePtr, ttl);
  std::vector<std::uint8_t> target;
  put_name(target, instance);
  put_u16(out, static_cast<std::uint16_t>(target.size()));
  out.insert(out.end(), target.begin(), target.end());
  for (std::string_view address : kept) {
    put_record_start(out, instance, kTypeTxt, ttl);
    const std::string text = fmt::format("dnsaddr={}", address);
    // rdlength is the string plus its own length byte.
    put_u16(out, static_cast<std::uint16_t>(text.size() + 1));
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

bool asks_for_service(const Packet& packet) {
  return !packet.is_response() && !packet.questions.empty() && packet.questions.front().name == kServiceName;
}

std::vector<Announcement> read_announcements(const Packet& packet, const PeerId& local) {
  std::vector<Announcement> out;
  if (!packet.is_response()) return out;
  bool announced = false;
  // Any PTR answer naming the service suffices; the TXT records below are not matched to the
  // instance it targets.
  for (const Record& r : packet.answers) announced |= r.type == kTypePtr && r.name == kServiceName;
  if (!announced) return out;
  for (const auto* section : {&packet.answers, &packet.additionals}) {
    for (const Record& r : *section) {
      if (r.type != kTypeTxt) continue;
      for (const std::string& text : r.txt) {
        constexpr std::string_view kPrefix = "dnsaddr=";
        if (!text.starts_with(kPrefix)) continue;
        auto address = Multiaddr::parse(std::string_view(text).substr(kPrefix.size()));
        if (!address || address->components().size() < 2) continue;
        const auto peer = address->peer_id();
        if (!peer || address->components().back().protocol != Protocol::P2p || *peer == local) continue;
        std::vector<Component> parts = address->components();
        parts.pop_back();
        // We dial over TCP on IPv4 only, and keep the address's text (which
        // is logged) to numbers.
        if (parts.size() != 2 || parts[0].protocol != Protocol::Ip4 || parts[1].protocol != Protocol::Tcp) continue;
        // Example: a dnsaddr of /ip4/<a>/tcp/<p>/p2p/<id> yields peer <id>, address
        // /ip4/<a>/tcp/<p>, and the TXT record's own TTL.
        out.push_back(Announcement{*peer, Multiaddr(std::move(parts)), r.ttl});
      }
    }
  }
  return out;
}

}  // namespace velmora::p2p::mdns
