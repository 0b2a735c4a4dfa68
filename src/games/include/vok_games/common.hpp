// What the parts of the games component all name: the error and result of the large tools,
// the JSON value, and where the Meshy service is reached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_cad/error.hpp"

namespace vok_games {

using vok_cad::Error;
template <class T>
using Result = vok_cad::Result<T>;
using Value = nlohmann::ordered_json;

// Where the Meshy service is reached (meshy.hpp).
struct MeshyPlaces {
  std::string api = "https://api.meshy.ai";
  std::string asset_host = "assets.meshy.ai";
  std::uint16_t asset_port = 443;
  // Trust anchors of the stand-ins of the tests; empty: the system's.
  std::string ca_file;
  // Names pinned to addresses ("host:port:address") for the API's calls.
  std::vector<std::string> pinned;
};

}  // namespace vok_games
