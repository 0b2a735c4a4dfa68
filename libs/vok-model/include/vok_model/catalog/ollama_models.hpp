// Which models the local Ollama server has pulled: GET "{OLLAMA_HOST}/api/tags" (the
// standard local address when the variable is unset; the value used unchanged), 2 seconds
// for the whole exchange. The answer is the names, sorted byte-wise, or why there are none
// ("not running", unreachable, when nothing answers in time; unreadable with the HTTP
// client's or the JSON reader's text when the body cannot be read or is not JSON). The status is
// not looked at; a JSON answer without a "models" array gives an empty list. Nothing is cached.
#pragma once

#include "vok_model/catalog/list_error.hpp"

namespace vok_model::catalog {

ModelList ollama_models();

}  // namespace vok_model::catalog
