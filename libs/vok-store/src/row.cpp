// The log line of a row a listing leaves out (see row.hpp).
#include "row.hpp"

#include <fmt/format.h>

#include "vok_os/log.hpp"

namespace vok_store {

void left_out(std::string_view row, const StoreError& error) {
  vok_os::log::warn("vok_store",
                    fmt::format("{} does not read and was left out: {}", row, error.message()));
}

}  // namespace vok_store
