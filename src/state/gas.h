// Gas charged per transaction type: a fixed amount, whatever the payload.
#pragma once

#include <cstdint>

#include "core/transaction.h"

namespace velmora::state {

constexpr std::uint64_t gas_for(TransactionType type) {
  switch (type) {
    case TransactionType::Transfer: return 21000;
    case TransactionType::DataRecord: return 50000;
    case TransactionType::GovernanceAction:
    case TransactionType::StakeDeposit:
    case TransactionType::StakeWithdraw: return 30000;
  }
  return 0;
}

}  // namespace velmora::state
