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

// The storage `body` has after `incoming` more bytes; `ceiling` is the most
// the body can hold in the end.
inline std::size_t storage_after(const std::string& body, std::size_t incoming, std::size_t ceiling) {
  const std::size_t need = body.size() + incoming;
  if (need <= body.capacity()) return body.capacity();
  const std::size_t doubled = std::max(body.capacity() * 2, kFirstBodyStorage);
  return std::max(need, std::min(doubled, ceiling));
}

// Appends `data` to `body`, growing its storage as storage_after() says.
inline void append_body(std::string& body, std::string_view data, std::size_t ceiling) {
  if (body.size() + data.size() > body.capacity()) {
    const std::size_t size = storage_after(body, data.size(), ceiling);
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
