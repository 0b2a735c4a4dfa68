// This computer's key for the hosted models (cloud.hpp): checked with the cloud API or made
// after a sign-in, and given up at sign-out with the cloud runtime's device token.
//
// The key lock serialises every change of the key: two connections never make two keys, and
// a disconnection waits for a connection under way. A disconnection takes the key lock before
// the runtime lock, always in that order.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/copy_state.hpp"
#include "vok_cloud/cloud.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/endpoints/endpoint.hpp"

namespace vok_cloud {

namespace {

// Whether the reply's "keys" lists an object whose "id" is `id`.
bool listed(const Value& reply, const std::string& id) {
  if (!reply.is_object()) return false;
  const auto keys = reply.find("keys");
  if (keys == reply.end() || !keys->is_array()) return false;
  for (const auto& key : *keys) {
    if (!key.is_object()) continue;
    const auto it = key.find("id");
    if (it != key.end() && it->is_string() && it->get<std::string>() == id) return true;
  }
  return false;
}

std::optional<std::string> text_member(const Value& reply, std::string_view name) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CloudResult<void> Cloud::Keys::connect(const CancelToken& cancel) const {
  auto held = cloud_->keys_lock_->lock(cancel);
  if (!held) return std::unexpected(CloudError("request cancelled"));
  // 1. A saved key the cloud still lists is offered again as it is.
  if (auto saved_key = saved()) {
    const Value reply = VOK_TRY(cloud_->call_json("GET", "/v1/keys", std::nullopt, cancel));
    if (listed(reply, saved_key->id)) {
      offer(saved_key->key);
      return {};
    }
  }
  // 2. Otherwise a new one, named for this computer; the item is overwritten.
  const Value body = {{"name", cloud_->computer_name_().value_or("This computer")}};
  const Value reply = VOK_TRY(cloud_->call_json("POST", "/v1/keys", body, cancel));
  auto id = text_member(reply, "id");
  auto key = text_member(reply, "key");
  if (!id || !key) return std::unexpected(CloudError(std::string(kNoKey)));
  const auto& secrets = cloud_->secrets_;
  if (!secrets) return std::unexpected(CloudError("the secret store is not available"));
  const Saved made{.id = std::move(*id), .key = std::move(*key)};
  auto text = vok_core::json::to_text(made);
  if (!text) return std::unexpected(CloudError(text.error().message()));
  if (auto set = secrets->set(kKeyItem, *text); !set)
    return std::unexpected(CloudError(set.error().message()));
  offer(made.key);
  return {};
}

void Cloud::Keys::disconnect(const CancelToken& cancel) const {
  // 1. A copy under way is told to stop, and given about 15 s to end.
  cloud_->copies().stop();
  for (int look = 0; look < 150; ++look) {
    {
      std::lock_guard lock(cloud_->copy_mutex_);
      if (!cloud_->copy_->stop) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // 2. Both locks, the key lock first. A cancelled wait gives up only the revocations: the
  //    saved items go either way.
  auto keys = cloud_->keys_lock_->lock(cancel);
  std::optional<decltype(cloud_->runtime_lock_->lock(cancel))> runtime_held;
  if (keys) runtime_held.emplace(cloud_->runtime_lock_->lock(cancel));
  if (keys && runtime_held && *runtime_held) {
    if (auto saved_device = device()) {
      if (auto revoked = cloud_->runtime().revoke(saved_device->name, cancel); !revoked)
        std::fprintf(stderr, "vok-desktop: cloud runtime: the token was not revoked: %s\n",
                     revoked.error().message().c_str());
    }
    if (auto saved_key = saved()) {
      if (auto deleted =
              cloud_->call("DELETE", "/v1/keys/" + encode(saved_key->id), std::nullopt, cancel);
          !deleted)
        std::fprintf(stderr, "vok-desktop: VOK models: the key was not revoked: %s\n",
                     deleted.error().message().c_str());
    }
  }
  forget();
}

void Cloud::Keys::forget() const {
  if (const auto& secrets = cloud_->secrets_) {
    for (const auto item : {kKeyItem, kRuntimeItem})
      (void)secrets->remove(item);  // a failure leaves nothing worse than before
  }
  (void)vok_model::endpoints::unregister_endpoint("vok");  // false: it was not offered
}

}  // namespace vok_cloud
