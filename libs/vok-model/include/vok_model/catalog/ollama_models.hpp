// Which models the local Ollama server has pulled: GET "{OLLAMA_HOST}/api/tags" (the
// standard local address when the variable is unset; the value used unchanged), 2 seconds
// for the whole exchange. Never a failure for the caller: the answer is the names, sorted
// byte-wise, or a message ("not running" when nothing answers in time, or the HTTP client's
// error when the body cannot be read or is not JSON). The status is not looked at; a JSON
// answer without a "models" array gives an empty list. Nothing is cached.
#pragma once

#include <string>
#include <vector>

#include "vok_core/result.hpp"

namespace vok_model::catalog {

vok_core::Expected<std::vector<std::string>, std::string> ollama_models();

}  // namespace vok_model::catalog
