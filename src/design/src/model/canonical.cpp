// The exponent sign of the design form, put in while the compact text streams through.
#include "vok_design/model/canonical.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

json::Status CanonicalSink::write(std::string_view bytes) {
  if (bytes.size() == 1) {
    if (bytes[0] == '"') in_string_ = !in_string_;
    return inner_.write(bytes);
  }
  if (in_string_) return inner_.write(bytes);
  // Only a number's text can hold an exponent: "1e16" becomes "1e+16"; "1e-6" and plain
  // decimals pass unchanged.
  const char first = bytes.empty() ? '\0' : bytes[0];
  if (first != '-' && (first < '0' || first > '9')) return inner_.write(bytes);
  const std::size_t e = bytes.find('e');
  if (e == std::string_view::npos || e + 1 >= bytes.size() || bytes[e + 1] < '0' ||
      bytes[e + 1] > '9')
    return inner_.write(bytes);
  std::string signed_exponent;
  signed_exponent.reserve(bytes.size() + 1);
  signed_exponent.append(bytes.substr(0, e + 1));
  signed_exponent.push_back('+');
  signed_exponent.append(bytes.substr(e + 1));
  return inner_.write(signed_exponent);
}

json::Status BudgetSink::write(std::string_view bytes) {
  if (bytes.size() > left_) return std::unexpected(json::Error::io(std::string(refusal_)));
  left_ -= bytes.size();
  return {};
}

}  // namespace vok_design::model
