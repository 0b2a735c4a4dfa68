// Failures are values: every fallible operation returns std::expected<T, E> with its
// component's error type. VOK_TRY propagates a failure to the caller and otherwise yields
// the value, so error paths read as straight-line code:
//
//   auto doc = VOK_TRY(json::parse(text));
//   VOK_TRY(writer.write(bytes));          // also for std::expected<void, E>
//
// The failure converts to the caller's error type when that type is constructible from it.
#pragma once

#include <expected>
#include <utility>

namespace vok_core::detail {

template <class T, class E>
T try_unwrap(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void try_unwrap(std::expected<void, E>&&) {}

}  // namespace vok_core::detail

#define VOK_TRY(expr)                                                        \
  __extension__({                                                            \
    auto&& vok_try_result_ = (expr);                                         \
    if (!vok_try_result_) return std::unexpected(std::move(vok_try_result_).error()); \
    ::vok_core::detail::try_unwrap(std::move(vok_try_result_));              \
  })
