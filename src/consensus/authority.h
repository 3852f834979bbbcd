// The proof-of-authority validator set: who may propose each block, and the
// check of a block's seal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/u128.h"

namespace velmora {
struct Block;
}

namespace velmora::consensus {

// Why a block's seal was refused.
enum class SealError : std::uint8_t {
  WrongProposer,
  NoSignature,
  BadValidatorKeyHex,
  BadValidatorKey,
  BadSignatureFormat,
  BadHashHex,
  BadSignature,
};

// The fixed text of each refusal, as the intake reports it.
std::string_view seal_error_text(SealError error);

struct ValidatorInfo {
  vl::u128 stake = 0;
  std::string public_key_hex;
  bool active = false;
};

class PoAConsensus {
 public:
  // Needs exclusive access; the node only calls it before sharing the set.
  void add_validator(ValidatorInfo info);

  // The proposer of index i is the (i mod n)-th active validator in byte
  // order of the key texts; the texts are compared exactly, without case folding.
  bool is_valid_proposer(std::string_view validator, std::uint64_t block_index) const;

  // Checks the proposer and the Ed25519 signature over the bytes that the
  // block's hash text encodes. The hash is not recomputed: a seal covers the
  // hash the block claims.
  vl::Result<void, SealError> verify_seal(const Block& block) const;

  const std::vector<std::string>& validators() const { return validators_; }
  const std::map<std::string, ValidatorInfo, std::less<>>& validator_info() const { return validator_info_; }

 private:
  std::vector<std::string> validators_;  // sorted, each key once
  std::map<std::string, ValidatorInfo, std::less<>> validator_info_;
};

}  // namespace velmora::consensus
