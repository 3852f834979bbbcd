// A lineage record that has a parent and carries the parent's signature.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::lineage {

class LineageNode {
 public:
  // True only when the record's parent signature is a valid Ed25519 signature
  // by `parent_public_key` over the record's parent-signature message. Every
  // malformed key or signature is simply false.
  virtual bool verify_parent_signature(std::span<const std::uint8_t> parent_public_key) const = 0;

 protected:
  LineageNode() = default;
  LineageNode(const LineageNode&) = default;
  LineageNode& operator=(const LineageNode&) = default;
  ~LineageNode() = default;
};

}  // namespace velmora::lineage
