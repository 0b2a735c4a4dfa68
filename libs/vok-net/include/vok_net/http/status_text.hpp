// Status codes with their standard reason phrases, for messages such as
// "brave answered 429 Too Many Requests".
#pragma once

#include <cstdint>
#include <string>

namespace vok_net::http {

// "404 Not Found": the status code and its standard reason phrase (the code alone when it
// has none).
std::string status_text(std::uint16_t status);

}  // namespace vok_net::http
