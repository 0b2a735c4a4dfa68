// The endpoints the person added, kept in one file of the store folder beside the saved keys.
// Only the name and the address are written: the endpoint's key is a model account's, kept
// encrypted with the others.
#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_os/log.hpp"

namespace vok_model::endpoints {

namespace kept_file {

struct KeptEndpoint {
  std::string name;
  std::string base_url;
};

namespace json = vok_core::json;
constexpr auto kKept =
    json::record<KeptEndpoint>("struct KeptEndpoint", json::field("name", &KeptEndpoint::name),
                               json::field("base_url", &KeptEndpoint::base_url));
VOK_JSON_CODEC_FROM(KeptEndpoint, kKept)

}  // namespace kept_file

namespace {

using kept_file::KeptEndpoint;

constexpr std::uint64_t kKeptLimit = 1 << 20;

struct Kept {
  std::mutex mutex;  // held across a write, so two writes never interleave
  std::optional<std::filesystem::path> file;
  std::vector<KeptEndpoint> list;
};

Kept& kept() {
  static Kept k;
  return k;
}

ProviderError kept_error(std::string_view name, std::string_view what) {
  return ProviderError::api(std::string(name), std::string(what));
}

Result<void> write(const Kept& k, std::string_view name) {
  if (!k.file) return {};
  auto text = vok_core::json::to_text(k.list);
  if (!text) return std::unexpected(kept_error(name, "the endpoint list could not be written"));
  auto temp = *k.file;
  temp += ".tmp";
  if (auto done = vok_os::fs::write_replace(*k.file, temp, *text, 0600); !done)
    return std::unexpected(kept_error(
        name, fmt::format("the endpoint list could not be saved: {}", done.error().message())));
  return {};
}

}  // namespace

Result<void> keep_in(std::filesystem::path file) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  k.file = file;
  k.list.clear();
  auto opened = vok_os::fs::File::open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!opened) return {};
  auto text = vok_os::fs::read_bounded(std::move(*opened), kKeptLimit);
  std::optional<std::vector<KeptEndpoint>> listed;
  if (text)
    if (auto read = vok_core::json::from_text<std::vector<KeptEndpoint>>(*text))
      listed = std::move(*read);
  if (!listed) {
    vok_os::log::warn("vok_model::endpoints", "kept endpoints could not be read",
                      {{"file", file.string()}});
    return {};
  }
  for (auto& e : *listed) {
    if (auto registered = register_endpoint(Endpoint::make(e.name, e.base_url)); !registered) {
      vok_os::log::warn("vok_model::endpoints", "kept endpoint skipped",
                        {{"name", e.name}, {"error", registered.error().message()}});
      continue;
    }
    k.list.push_back(std::move(e));
  }
  return {};
}

Result<void> keep(Endpoint endpoint) {
  VOK_TRY(check(endpoint));
  const auto env = from_env();
  if (std::any_of(env.begin(), env.end(),
                  [&](const Endpoint& e) { return e.name == endpoint.name; }))
    return std::unexpected(
        kept_error(endpoint.name, fmt::format("`{}` is set in VOK_ENDPOINTS", endpoint.name)));
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  const std::string name = endpoint.name;
  const std::string base = endpoint.base_url;
  VOK_TRY(register_endpoint(std::move(endpoint)));
  std::erase_if(k.list, [&](const KeptEndpoint& e) { return e.name == name; });
  k.list.push_back({name, base});
  return write(k, name);
}

Result<bool> forget(std::string_view name) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  if (std::erase_if(k.list, [&](const KeptEndpoint& e) { return e.name == name; }) == 0)
    return false;
  unregister_endpoint(name);
  VOK_TRY(write(k, name));
  return true;
}

}  // namespace vok_model::endpoints
