// The accessors every component's error shares. An error of this system is one of a closed
// set of kinds (a std::variant of small structs declared in the error's class); callers ask
// which kind it is (`is`), take the kind's fields (`get`), or handle every kind at once
// (`visit`, with one lambda per kind, or `Overloaded` for std::visit itself).
//
//   class StoreError : public vok_core::ErrorKinds<StoreError> {
//    public:
//     struct Busy { ... };
//     using Kind = std::variant<..., Busy>;
//     ...
//    private:
//     friend class vok_core::ErrorKinds<StoreError>;
//     Kind kind_;
//   };
//
//   if (const auto* busy = error.get<StoreError::Busy>()) ...
//   error.visit([](const StoreError::Busy& b) { ... }, [](const auto&) { ... });
//
// The error keeps its variant in a member `kind_` of type `Kind`; the accessors read it
// there, so they are written once, here, for every error type.
//
// An error whose kinds carry no fields of their own, only the text for the person and the
// model, is a `KindAndText` of its enumeration instead:
//
//   enum class NameErrorKind : std::uint8_t { nobody, unknown };
//   class NameError : public vok_core::KindAndText<NameErrorKind> {
//    public:
//     using KindAndText::KindAndText;
//   };
//
//   if (error.kind() == NameError::Kind::unknown) ... error.message() ...
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vok_core {

// Lambdas joined into one visitor: std::visit(Overloaded{[](const A&) {...}, ...}, variant).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class E>
class ErrorKinds {
 public:
  // The variant of the error's kinds.
  const auto& kind() const { return self().kind_; }
  auto& kind() { return self().kind_; }
  // Whether the error is of kind V.
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(self().kind_);
  }
  // The kind V's fields, or null when the error is of another kind.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&self().kind_);
  }
  // Calls the one of `handlers` that takes the error's kind and answers its result.
  template <class... F>
  decltype(auto) visit(F&&... handlers) const {
    return std::visit(Overloaded{std::forward<F>(handlers)...}, self().kind_);
  }

  friend bool operator==(const ErrorKinds&, const ErrorKinds&) = default;

 private:
  const E& self() const { return static_cast<const E&>(*this); }
  E& self() { return static_cast<E&>(*this); }
};

// A kind of the enumeration K and the text that says what happened.
template <class K>
class KindAndText {
 public:
  using Kind = K;

  KindAndText(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const KindAndText&, const KindAndText&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace vok_core
