// Amounts past 64 bits, for the records' number texts.
#pragma once

#include <cstdint>

#include "common/u128.h"

namespace velmora::test {

inline const vl::u128 k2to64 = static_cast<vl::u128>(UINT64_MAX) + 1;

}  // namespace velmora::test
