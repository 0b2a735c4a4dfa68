// The cloud runtime's start and this computer's device token (cloud.hpp): the runtime is
// checked, made when the account has none, started every time, and the saved token is tried
// before a new one is registered under the device name.
#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "vok_cloud/cloud.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_net/http/client.hpp"

namespace vok_cloud {

namespace http = vok_net::http;

namespace {

// Null means the answer was accepted. The pointer refers into `answer`, so it is valid only while
// that variable lives.
const Refused* refused_as(const Answer& answer) {
  return std::get_if<Refused>(&answer);
}

}  // namespace

// Returns the runtime's address with a token, made new if the saved one is rejected. It takes no
// lock itself: "reduzuv.cloud_open" holds the runtime lock around it, which keeps two callers from
// replacing each other's token.
CloudResult<RuntimeAccess> Cloud::Runtime::access(const CancelToken& cancel) const {
  const Cloud& cloud = *cloud_;
  // 1. The check; "no_runtime" makes it.
  auto checked = VOK_TRY(cloud.request("GET", "/v1/runtime", std::nullopt, cancel));
  if (const auto* refused = refused_as(checked)) {
    if (refused->code != "no_runtime") return std::unexpected(refused->into_error());
    // 2. Made, or already there.
    auto made = VOK_TRY(
        cloud.request_within("POST", "/v1/runtime", std::nullopt, cloud.timings_.slow, cancel));
    // "runtime_exists" counts as success, because the runtime may have been made elsewhere between
    // the check and this request.
    if (const auto* r = refused_as(made); r && r->code != "runtime_exists")
      return std::unexpected(r->into_error());
  }
  // 3. Started, every time.
  auto started = VOK_TRY(
      cloud.request_within("POST", "/v1/runtime/start", std::nullopt, cloud.timings_.slow, cancel));
  if (const auto* refused = refused_as(started)) return std::unexpected(refused->into_error());
  const Value reply = VOK_TRY(std::get<Accepted>(started).json());
  // 4. Its address.
  if (!reply.is_object() || !reply.contains("url") || !reply["url"].is_string())
    return std::unexpected(CloudError("The cloud is not ready yet. Try again in a moment."));
  const auto url = reply["url"].get<std::string>();

  // 5. The saved access, when the runtime still takes its token.
  std::optional<std::string> old_name;
  // Only a rejected token leads on to a new one. If the runtime does not answer in time, VOK_TRY
  // returns the error and the saved token stays as it is.
  if (auto saved_device = cloud.keys().device()) {
    const auto readiness = VOK_TRY(ready(url, saved_device->token, cancel));
    if (readiness == Readiness::ready) return RuntimeAccess{url, saved_device->token};
    old_name = saved_device->name;
  }
  // 6. The device name.
  const auto name = device_name(cloud.computer_name_(), device_suffix(cloud.store_));
  // 7. The old name's token goes first when the name changed.
  if (old_name && *old_name != name) VOK_TRY(revoke(*old_name, cancel));
  // 8, 9. The new token.
  auto token = VOK_TRY(device_token(name, cancel));
  // 10. Saved.
  if (!cloud.secrets_) return std::unexpected(CloudError("the secret store is not available"));
  // The name is saved with the token because a later revocation goes by name.
  if (auto set = cloud.secrets_->set(kRuntimeItem, device_text(Device{name, token})); !set)
    return std::unexpected(CloudError(set.error().message()));
  return RuntimeAccess{url, std::move(token)};
}

// Registers a token under `name`. If one exists already, it is revoked and the request sent once
// more through call(), which gives a refusal as an error, so there is no third try.
CloudResult<std::string> Cloud::Runtime::device_token(std::string_view name,
                                                      const CancelToken& cancel) const {
  const Value body = {{"name", std::string(name)}};
  auto answer = VOK_TRY(cloud_->request("POST", "/v1/runtime/tokens", body, cancel));
  Accepted accepted;
  if (const auto* refused = refused_as(answer)) {
    if (refused->code != "token_exists") return std::unexpected(refused->into_error());
    VOK_TRY(revoke(name, cancel));
    accepted = VOK_TRY(cloud_->call("POST", "/v1/runtime/tokens", body, cancel));
  } else {
    accepted = std::get<Accepted>(std::move(answer));
  }
  const Value reply = VOK_TRY(accepted.json());
  if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string())
    return std::unexpected(CloudError("VOK Cloud did not return a token. Try again."));
  return reply["token"].get<std::string>();
}

// The aim is that no token is left under this name, so "not_found" and "no_runtime" are successes.
// A stopped runtime cannot drop a token: it is started, and the same path is deleted a second
// time.
CloudResult<void> Cloud::Runtime::revoke(std::string_view name, const CancelToken& cancel) const {
  const auto path = "/v1/runtime/tokens/" + encode(name);
  auto answer = VOK_TRY(cloud_->request("DELETE", path, std::nullopt, cancel));
  const auto* refused = refused_as(answer);
  if (!refused || refused->code == "not_found" || refused->code == "no_runtime") return {};
  if (refused->code != "runtime_stopped") return std::unexpected(refused->into_error());
  auto started = VOK_TRY(cloud_->request_within("POST", "/v1/runtime/start", std::nullopt,
                                                cloud_->timings_.slow, cancel));
  if (const auto* r = refused_as(started)) return std::unexpected(r->into_error());
  VOK_TRY(cloud_->call("DELETE", path, std::nullopt, cancel));
  return {};
}

// Tries the token on the runtime until there is a clear answer: 2xx is ready and 401 is rejected.
// Anything else, such as a failed send or a 503 while the runtime starts, is tried again until the
// deadline.
CloudResult<Readiness> Cloud::Runtime::ready(const std::string& url, const std::string& token,
                                             const CancelToken& cancel) const {
  const Timings& timings = cloud_->timings_;
  const auto deadline = std::chrono::steady_clock::now() + timings.ready_total;
  for (;;) {
    // Built anew in each round, because send() takes the request by move.
    http::Request req;
    req.method = http::Method::post;
    req.url = url + "/rpc";
    req.headers.push_back({"Authorization", "Bearer " + token, true});
    req.headers.push_back({"Content-Type", "application/json", false});
    req.body = R"({"method":"hello"})";
    req.timeout = timings.ready_attempt;
    if (auto sent = cloud_->client_->send(std::move(req), cancel)) {
      const auto status = sent->status();
      if (status >= 200 && status <= 299) return Readiness::ready;
      if (status == 401) return Readiness::rejected;
    }
    // Checked after an attempt, so at least one is made even when the total time is zero, and the
    // last one may end past the deadline.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(CloudError("The cloud is not answering. Try again in a moment."));
    // A true result means the pause was cut short by a cancellation.
    if (cancel.sleep_for(timings.ready_pause))
      return std::unexpected(CloudError("request cancelled"));
  }
}

}  // namespace vok_cloud
