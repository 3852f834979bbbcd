// The record-hash to public-key registries that a root keeps of its tenants and
// a tenant of its children, and how they enter the owner's hash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/sha256.h"

namespace velmora::lineage {

// std::string orders its keys byte-wise (as unsigned bytes), which is the
// order the owner's hash takes the entries in.
using KeyMap = std::map<std::string, std::vector<std::uint8_t>>;

// Each entry as its hash text followed by its key bytes, in ascending key order.
void hash_key_map(vl::Sha256& sha, const KeyMap& entries);

// 8 bytes, most significant first.
void hash_u64_be(vl::Sha256& sha, std::uint64_t value);

}  // namespace velmora::lineage
