// Failures are values: every fallible operation returns `Expected<T, E>` (a std::expected
// that must not be dropped) with its component's error type. VOK_TRY propagates a failure
// to the caller and otherwise yields the value, so error paths read as straight-line code:
//
//   auto doc = VOK_TRY(json::parse(text));
//   VOK_TRY(writer.write(bytes));          // also for Expected<void, E>
//
// The failure converts to the caller's error type when that type is constructible from it.
// VOK_MUST states that a call cannot fail here; a failure is a bug and aborts the process
// with the call's text and the failure's message:
//
//   VOK_MUST(string_writer.string(text));  // a string sink never refuses
//
// VOK_TRY is a statement expression: its early return does not destroy what the enclosing
// expression has built so far. Never use it inside a braced initializer or an argument list
// next to values that own memory (`Row{name.str(), VOK_TRY(encode(x))}` leaks the string when
// the encode fails); take the value into a local first.
//
// A result that is not used is a compile error (-Werror=unused-result); a failure that is
// deliberately ignored says so with `(void)` and a comment why.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace vok_core {

// std::expected in GCC 12 is not [[nodiscard]]; this is the same type with the attribute.
// It converts both ways, so library code taking or returning std::expected still fits.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  constexpr Expected(const Base& b) : Base(b) {}
  constexpr Expected(Base&& b) : Base(std::move(b)) {}
};

namespace detail {

template <class R>
decltype(auto) try_unwrap(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>)
    return;
  else
    return std::move(*r);
}

// Aborts with where the failing call was and, when the error has one, its message.
[[noreturn]] void must_failed(const char* expr, const char* file, int line, const char* message);

template <class E>
const char* must_message(const E& e, std::string& buffer) {
  if constexpr (requires { e.message(); }) {
    buffer = e.message();
    return buffer.c_str();
  } else {
    return "";
  }
}

}  // namespace detail
}  // namespace vok_core

#define VOK_TRY(expr)                                                                 \
  __extension__({                                                                     \
    auto&& vok_try_result_ = (expr);                                                  \
    if (!vok_try_result_) return std::unexpected(std::move(vok_try_result_).error()); \
    ::vok_core::detail::try_unwrap(std::move(vok_try_result_));                       \
  })

#define VOK_MUST(expr)                                                                   \
  __extension__({                                                                        \
    auto&& vok_must_result_ = (expr);                                                    \
    if (!vok_must_result_) {                                                             \
      std::string vok_must_buffer_;                                                      \
      ::vok_core::detail::must_failed(                                                   \
          #expr, __FILE__, __LINE__,                                                     \
          ::vok_core::detail::must_message(vok_must_result_.error(), vok_must_buffer_)); \
    }                                                                                    \
    ::vok_core::detail::try_unwrap(std::move(vok_must_result_));                         \
  })
