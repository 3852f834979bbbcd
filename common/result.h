// A value or an error, returned across module borders instead of throwing.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vl {

template <typename E>
struct Err {
  // A constructor rather than aggregate initialisation: clang builds Err(e) too.
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};

template <typename E>
Err(E) -> Err<E>;

// Result<T, E> holds either a T or an E. Result<void, E> holds nothing or an E.
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  requires std::is_constructible_v<E, G> Result(Err<G> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G>
  requires std::is_constructible_v<E, G> Result(Err<G> err)
      : error_(std::in_place, E(std::move(err.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
  bool failed_ = false;
};

}  // namespace vl

// Returns the error of a failed Result from the enclosing function, whose
// error type must be constructible from it. Variadic, so that an expression
// with a comma outside parentheses (a template argument list) needs none.
#define VL_TRY(...)                                                                                \
  do {                                                                                             \
    if (auto vl_try_ = (__VA_ARGS__); !vl_try_.ok()) return ::vl::Err(std::move(vl_try_).error()); \
  } while (0)

// Evaluates a Result and returns its error on failure; on success moves its
// value into `lhs`, a declaration (`auto x`) or an existing variable.
#define VL_ASSIGN_OR_RETURN(lhs, ...) VL_ASSIGN_OR_RETURN_(VL_RESULT_NAME_(__LINE__), lhs, __VA_ARGS__)

#define VL_RESULT_NAME_(line) VL_RESULT_CONCAT_(vl_result_, line)
#define VL_RESULT_CONCAT_(a, b) a##b
#define VL_ASSIGN_OR_RETURN_(tmp, lhs, ...)                \
  auto tmp = (__VA_ARGS__);                                \
  if (!tmp.ok()) return ::vl::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
