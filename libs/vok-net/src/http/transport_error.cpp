// The display texts of a transport error: whole, and as one line without the address.
#include "vok_net/http/transport_error.hpp"

#include <fmt/format.h>

namespace vok_net::http {

std::string TransportError::text() const {
  std::string out = message;
  for (const std::string& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string plain_error(const TransportError& error) {
  std::string text = error.message;
  if (!error.url.empty()) {
    const std::string phrase = fmt::format(" for url ({})", error.url);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(phrase, from)) != std::string::npos;
         from = at + phrase.size())
      out.append(text, from, at - from);
    out.append(text, from);
    text = std::move(out);
  }
  for (const std::string& cause : error.causes) text = fmt::format("{}: {}", text, cause);
  return text;
}

}  // namespace vok_net::http
