// The project copy's state behind the handle's copy mutex, internal to the component.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "vok_cloud/cloud.hpp"

namespace vok_cloud {

struct CopyState {
  Value last;  // the last progress event sent, null when there is nothing to show
  std::shared_ptr<std::atomic<bool>> stop;  // present exactly while a copy runs
  std::uint64_t seq = 0;
};

}  // namespace vok_cloud
