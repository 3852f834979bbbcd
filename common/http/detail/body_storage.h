// Request bodies grow by appends. A string's own growth doubles its storage,
// so a 10 MiB body read in pieces would hold 16 MiB while the byte budgets
// counted 10: storage here grows by doubling too, but never past the size the
// body can reach (its Content-Length, else its limit), and the budgets count
// its capacity, not its size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vl::http::detail {

inline constexpr std::size_t kFirstBodyStorage = 16 * 1024;

// Appends `data` to `body`; `ceiling` is the most the body can hold in the end.
inline void append_body(std::string& body, std::string_view data, std::size_t ceiling) {
  const std::size_t need = body.size() + data.size();
  if (need > body.capacity()) {
    const std::size_t doubled = std::max(body.capacity() * 2, kFirstBodyStorage);
    const std::size_t size = std::max(need, std::min(doubled, ceiling));
    // A fresh string takes exactly the size asked; reserve() on this one
    // would round up to twice its old storage again.
    std::string grown;
    grown.reserve(size);
    grown.append(body);
    body.swap(grown);
  }
  body.append(data);
}

}  // namespace vl::http::detail
