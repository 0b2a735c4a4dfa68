// Small wordings the orchestration views share.
#pragma once

#include <cstdint>
#include <string>

namespace vok_interact::orchestration {

// A duration as the reports show it: "{n}ms" below one second, else the seconds with one
// decimal and "s" ("2.5s").
std::string duration(std::uint64_t ms);

}  // namespace vok_interact::orchestration
