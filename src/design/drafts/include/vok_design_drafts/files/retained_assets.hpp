// The project assets a saved edit keeps a copy of: gathering the distinct assets its versions
// name (`add_asset`), and reading one asset's bytes through the design workspace's handle,
// proven to be the bytes its identity names and unchanged while they were read
// (`read_retained_asset`). No link is followed anywhere on the path.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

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

// Opens one component of an asset's path under the folder `dir`: never through a link,
// non-blocking, a folder only when `directory` ("Invalid asset path" for a name holding a zero
// byte, "Cannot open saved asset: " and the system's reason otherwise).
Result<vok_os::fs::File> open_retained_component(int dir, std::string_view name, bool directory);

// The read above with every open of a component made by `open` (the plain read uses
// `open_retained_component`), so a caller can change the folder between the read's steps.
using RetainedOpen = std::function<Result<vok_os::fs::File>(int, std::string_view, bool)>;
Result<std::string> read_retained_asset_with_hook(const vok_os::fs::File& workspace,
                                                  const RetainedAsset& asset,
                                                  const RetainedOpen& open);

}  // namespace vok_design_drafts
