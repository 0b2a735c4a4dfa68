// A client server's failure as mobile continuity's: its text, and the system error behind an
// I/O failure (so that "address in use" is still told apart).
#pragma once

#include "vok_server/error.hpp"

namespace vok_mobile {
class MobileError;  // error.hpp; from_server is defined beside it, in error.cpp
}

namespace vok_mobile::detail {

MobileError from_server(const vok_server::ServerError& e);

}  // namespace vok_mobile::detail
