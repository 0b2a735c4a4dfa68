// Page bundles: signed releases of the page's files, and the update folder that keeps them.
//
// A release is announced by a small "latest" record (the manifest's address and its
// signature), described by a signed manifest that names every file with its size and SHA-256,
// and shipped as one uncompressed tar archive. Nothing of a release is written before its
// manifest's signature, its archive's size and digest, and every entry of the archive were
// checked; a saved release is checked in full again before it is used.
//
// The update folder (mode 0700) holds "staged" (verified, waiting to be applied), "active"
// (in use), "previous" (active before the last apply), "rejected-startup" and
// "rejected-{revision}" (refused releases), "stage-{pid}-{sequence}" (being staged), the marker
// "pending" (applied, not yet confirmed by the page) and "high-water" (the sequence of the
// release last made active); the two files are written through ".new" names and synced.
//
// These functions hold no lock; staging runs only inside the one check of a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_update/minisign.hpp"

namespace vok_update {

inline constexpr std::size_t kRecordLimit = 524'288;
inline constexpr std::uint64_t kArchiveLimit = 33'554'432;
inline constexpr std::uint64_t kFileLimit = 8'388'608;
inline constexpr std::uint64_t kTotalLimit = 67'108'864;

// What a page update is checked against: the embedding application's.
struct Config {
  std::string latest_url;  // a plain HTTPS address
  std::string public_key;  // the minisign public key (Base64 of its text)
  std::filesystem::path dir;
  std::string vok_native;
  std::string app_native;
  std::uint32_t asset_contract = 0;
  std::string ca_file{};  // extra trust anchors (tests)
};

struct Latest {
  std::string manifest;
  std::string signature;
};
VOK_JSON_CODEC(Latest);

struct AssetFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};
VOK_JSON_CODEC(AssetFile);

struct Manifest {
  std::uint32_t schema = 0;
  std::string kind;
  std::uint64_t sequence = 0;
  std::string revision;
  std::string vok_native;
  std::string vok_assets;
  std::string app_native;
  std::string app_source;
  std::uint32_t asset_contract = 0;
  std::string created_at;
  std::string bundle_url;
  std::string bundle_sha256;
  std::uint64_t bundle_size = 0;
  std::uint64_t file_count = 0;
  std::vector<AssetFile> files;
};
VOK_JSON_CODEC(Manifest);

UpdateResult<Latest> read_latest(std::string_view bytes);
UpdateResult<Manifest> read_manifest(std::string_view bytes);

// An absolute URL with the scheme "https", a host, and no user name or password.
UpdateResult<void> https(std::string_view address);
// 1 to 96 ASCII letters, digits, "-", "." or "_".
bool valid_revision(std::string_view revision);
UpdateResult<void> validate_path(std::string_view path);
UpdateResult<void> validate_manifest(const Config& config, const Manifest& manifest);

// Writes a checked release to "staged" through a staging folder of its own.
UpdateResult<void> stage(const Config& config, const Manifest& manifest,
                         std::string_view manifest_bytes, std::string_view signature,
                         std::string_view archive);
// The manifest of a saved release folder, after checking all of it.
UpdateResult<Manifest> read_saved(const Config& config, const std::filesystem::path& folder);
// The relative paths of the files under `folder` ("/" between folders).
UpdateResult<std::set<std::string>> collect_files(const std::filesystem::path& folder);

UpdateResult<std::uint64_t> read_high_water(const std::filesystem::path& dir);
UpdateResult<void> write_high_water(const std::filesystem::path& dir, std::uint64_t sequence);
// The revision of "pending" (checked), or none when there is no marker.
UpdateResult<std::optional<std::string>> read_pending(const std::filesystem::path& dir);
UpdateResult<void> write_pending(const std::filesystem::path& dir, std::string_view revision);
UpdateResult<void> clear_pending(const std::filesystem::path& dir);
// Opens the folder and syncs it.
UpdateResult<void> sync_folder(const std::filesystem::path& dir);

}  // namespace vok_update
