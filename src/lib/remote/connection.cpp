// The window's remembered remote runtime (connection.hpp).
#include "vok_desktop/remote/connection.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_desktop::remote {

namespace {

namespace fs = std::filesystem;
using vok_core::json::Value;

// Remembers one remote runtime per store in two halves: the address in a file in the store, and
// the address with its token in a secrets item. The item's name is derived from the store's path,
// so separate stores keep separate tokens. Reading joins the halves only when both hold the same
// address. `target` picks between going local, connecting anew and using what was remembered, and
// an empty result from it means no remote runtime.
constexpr std::string_view kItem = "vok-reduzuv.connection";
constexpr std::string_view kFile = "connection.json";

// Resolving links makes two spellings of one folder compare equal. That works only for a path that
// exists; otherwise the absolute path is used with its links unresolved, and at worst the path as
// given.
fs::path normalized(const fs::path& p) {
  std::error_code ec;
  if (auto c = fs::canonical(p, ec); !ec) return c;
  if (!p.empty())
    if (auto a = fs::absolute(p, ec); !ec) return a;
  return p;
}

std::string trimmed(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::optional<Bound> bound_of(std::string_view text) {
  auto v = vok_core::json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto url = v->find("url");
  const auto token = v->find("token");
  if (url == v->end() || !url->is_string() || token == v->end() || !token->is_string())
    return std::nullopt;
  return Bound{url->get<std::string>(), token->get<std::string>()};
}

}  // namespace

// The default store uses the bare item name. Another store adds the first 8 bytes of its path's
// SHA-256 as 16 hex digits, so a store that is moved gets a new name and no longer finds its
// token.
std::string account_in(const fs::path& store, const std::optional<fs::path>& default_store) {
  const fs::path here = normalized(store);
  if (default_store && normalized(*default_store) == here) return std::string(kItem);
  const auto digest = vok_core::hash::sha256(here.string());
  return fmt::format("{}.{}", kItem, vok_core::hash::to_hex(digest.data(), 8));
}

// A file that is absent, unreadable, over 1 MiB or not of the expected shape gives the same empty
// answer.
std::optional<std::string> saved_url(const fs::path& store) {
  auto file = vok_os::fs::File::open(store / kFile, O_RDONLY);
  if (!file) return std::nullopt;
  auto text = vok_os::fs::read_bounded(std::move(*file), 1024 * 1024);
  if (!text) return std::nullopt;
  auto v = vok_core::json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto url = v->find("url");
  if (url == v->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

std::optional<Bound> saved(vok_connect::secrets::Secrets& secrets, const std::string& name,
                           const fs::path& store) {
  const auto url = saved_url(store);
  if (!url) return std::nullopt;
  auto item = secrets.get(name);
  if (!item || !*item) return std::nullopt;
  auto b = bound_of(**item);
  // A token is handed out only for the address it was saved with. If the file names another
  // address, the pair counts as not saved.
  if (!b || b->url != *url) return std::nullopt;
  return b;
}

DesktopResult<std::optional<Bound>> target(vok_connect::secrets::Secrets& secrets,
                                           const fs::path& store, const TargetInputs& in,
                                           const std::function<void(const std::string&)>& warn) {
  if (in.local) {
    const std::string name = account_in(store, in.default_store);
    std::error_code ec;
    // The secrets item goes only when this call really removed the file.
    if (fs::remove(store / kFile, ec) && !ec) (void)secrets.remove(name);  // a failure is ignored
    return std::optional<Bound>{};
  }
  if (in.connect) {
    const std::string url = trimmed(*in.connect);
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return std::unexpected(
          DesktopError(fmt::format("`{}` is not an address (https://\u2026)", url)));
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec) return std::unexpected(DesktopError(ec.message()));
    // Named once the folder exists: its canonical path is the one every later start names it by.
    const std::string name = account_in(store, in.default_store);
    std::optional<std::string> token = in.token ? in.token : in.env_token;
    // The order is the given token, then the environment's, then the saved one, which is reused
    // only when connecting to the same address again.
    if (!token)
      if (auto kept = saved(secrets, name, store); kept && kept->url == url) token = kept->token;
    if (!token)
      return std::unexpected(DesktopError(
          "--connect needs --token (or VOK_TOKEN): create one on the runtime with `vok-desktop "
          "token create NAME`"));
    Value item = Value::object();
    item["url"] = url;
    item["token"] = *token;
    // The item is written before the file. If the file then fails to be written, an old file with
    // another address no longer matches the item, so the new token is not used with it.
    if (auto set = secrets.set(name, vok_core::json::dump(item)); !set)
      return std::unexpected(DesktopError(set.error().message()));
    fs::create_directories(store, ec);
    if (ec) return std::unexpected(DesktopError(ec.message()));
    // The file gets the address alone; the token stays in the secrets item.
    Value file = Value::object();
    file["url"] = url;
    if (auto written = vok_os::fs::write_replace(store / kFile, store / "connection.json.tmp",
                                                 vok_core::json::dump(file), 0600);
        !written)
      return std::unexpected(DesktopError(written.error().message()));
    return std::optional<Bound>(Bound{url, *token});
  }
  auto kept = saved(secrets, account_in(store, in.default_store), store);
  if (!kept)
    if (auto url = saved_url(store))
      warn(
          fmt::format("vok-desktop: the saved connection to {} has no token saved for that address "
                      "here; connect again with --connect {} --token T",
                      *url, *url));
  return kept;
}

}  // namespace vok_desktop::remote
