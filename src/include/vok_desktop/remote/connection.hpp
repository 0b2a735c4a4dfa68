// The window's remembered remote runtime: at start in window mode, before anything else is
// composed, `target` decides whether the window shows this computer's runtime or another
// one, from `--local`, `--connect URL`, `--token T`, `VOK_TOKEN` and what was remembered. The
// address is kept in "connection.json" in the store folder; the address with its token is
// one secret store item, so the token never lies in a plain file. A remembered connection
// exists only while the file's address and the item's are the same text.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vok_desktop/error.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets

namespace vok_desktop::remote {

// The chosen remote runtime: its address (trailing "/" removed, "http://" or "https://")
// and access token; stored as {"url","token"}.
struct Bound {
  std::string url;
  std::string token;
  friend bool operator==(const Bound&, const Bound&) = default;
};

// What `target` reads besides the store folder.
struct TargetInputs {
  std::optional<std::string> connect{};                  // --connect
  std::optional<std::string> token{};                    // --token
  bool local = false;                                    // --local
  std::optional<std::string> env_token{};                // VOK_TOKEN, when set to valid text
  std::optional<std::filesystem::path> default_store{};  // the default store folder
};

// "vok-reduzuv.connection" for the default store folder, else that and "." with 16 hex digits
// of the SHA-256 of the store folder's normalized path.
std::string account_in(const std::filesystem::path& store,
                       const std::optional<std::filesystem::path>& default_store);
// The address of "connection.json", none when it is missing, not JSON or has no text "url".
std::optional<std::string> saved_url(const std::filesystem::path& store);
// The remembered connection: the item under `name` when its address is the file's.
std::optional<Bound> saved(vok_connect::secrets::Secrets& secrets, const std::string& name,
                           const std::filesystem::path& store);
// The choice (module comment); `warn` receives the warning of a file without its item.
DesktopResult<std::optional<Bound>> target(vok_connect::secrets::Secrets& secrets,
                                           const std::filesystem::path& store,
                                           const TargetInputs& in,
                                           const std::function<void(const std::string&)>& warn);

}  // namespace vok_desktop::remote
