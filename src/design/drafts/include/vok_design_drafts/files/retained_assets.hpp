// The project assets a saved edit keeps a copy of: gathering the distinct assets its versions
// name (`add_asset`), and reading one asset's bytes through the design workspace's handle,
// proven to be the bytes its identity names and unchanged while they were read
// (`read_retained_asset`). No link is followed anywhere on the path.
#pragma once

#include <map>
#include <string>

#include "vok_design/error.hpp"
#include "vok_design_drafts/records/records.hpp"

namespace vok_os::fs {
class File;
}
namespace vok_design::model {
struct Asset;
}

namespace vok_design_drafts {

inline constexpr std::uint64_t kMostRetainedAssetBytes = 20'971'520;
inline constexpr std::size_t kMostRetainedPath = 240;

// Keyed by the path, a zero byte and the lower-case digest: ascending keys order the assets
// by path, then digest.
using RetainedSet = std::map<std::string, RetainedAsset>;

// Adds the asset a design names ("Saved asset identity is invalid", "Saved asset identities
// disagree" for the same path and digest with another size).
Status add_asset(RetainedSet& set, const vok_design::model::Asset& asset);

// The bytes of `asset` under the folder `workspace` (which stays open and unchanged).
Result<std::string> read_retained_asset(const vok_os::fs::File& workspace,
                                        const RetainedAsset& asset);

}  // namespace vok_design_drafts
