// Display and cause texts of the facade's error.
#include "vok_sdk/error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace vok_sdk {

namespace {

// The cause of a provider error: the transport or JSON failure it wraps; the other variants
// carry their whole story in their own text.
std::optional<std::string> provider_source(const vok_model::ProviderError& error) {
  using P = vok_model::ProviderError;
  if (const auto* e = error.get<P::Http>()) return e->error.message;
  if (const auto* e = error.get<P::Json>()) return e->error.message();
  return std::nullopt;
}

}  // namespace

std::string VokError::message() const {
  if (const auto* e = get<Provider>()) return e->error.message();
  if (const auto* e = get<Runtime>()) return e->error.message();
  if (const auto* e = get<ResultNotStored>())
    return fmt::format("the answer could not be saved: {}", e->reason);
  return std::get<AdmissionRejected>(kind_).reason;
}

std::optional<std::string> VokError::source() const {
  if (const auto* e = get<Provider>()) return provider_source(e->error);
  if (const auto* e = get<Runtime>()) return e->error.source();
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const VokError& error) {
  return out << error.message();
}

}  // namespace vok_sdk
