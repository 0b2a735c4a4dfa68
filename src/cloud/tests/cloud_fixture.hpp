// What the cloud's tests share: a secret store in memory, and a loopback stand-in of the
// product's cloud API written for the tests (never shipped). The stand-in speaks the API as
// this client uses it: every request must carry "Bearer acct-token"; "/v1/runtime" answers
// "no_runtime" until POST made it; the start answers {"url": runtime_url}; a token request
// answers {"token": runtime_token}; a key or a plug-in turn deleted answers 204; the plug-in
// paths and the keys answer what the test put in `replies`.
// Every request is recorded, and a test may queue exact answers for a path ahead of the
// stand-in's own (`queue`).
#pragma once

#include <httplib.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vok_cloud/cloud.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/remote/upload.hpp"

#include "vok_test/serving.hpp"

namespace vok_cloud::testing {

class MemorySecrets final : public vok_connect::secrets::Secrets {
 public:
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lock(m_);
    auto it = items_.find(std::string(key));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional(it->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(m_);
    items_[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    std::lock_guard lock(m_);
    items_.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> items() {
    std::lock_guard lock(m_);
    return items_;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
};

struct Canned {
  int status = 200;
  std::string body;
};

class CloudStandIn {
 public:
  CloudStandIn() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Delete(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    vok_test::wait_until_serving(server_);
  }
  ~CloudStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers for `method path` ahead of the stand-in's own, oldest first.
  void queue(const std::string& method_path, Canned canned) {
    std::lock_guard lock(m_);
    queued_[method_path].push_back(std::move(canned));
  }
  // The bearer token every request but the runtime's must carry ("acct-token" until told;
  // empty: any bearer, which the test then checks itself).
  void accept_bearer(std::string token) {
    std::lock_guard lock(m_);
    bearer_ = token.empty() ? std::string() : "Bearer " + std::move(token);
  }
  void set_reply(const std::string& method_path, std::string body) {
    std::lock_guard lock(m_);
    replies_[method_path] = std::move(body);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.method + " " + s.path);
    return out;
  }
  void forget() {
    std::lock_guard lock(m_);
    seen_.clear();
  }

  bool has_runtime = false;
  std::string runtime_url;
  std::string runtime_token = "runtime-token";

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_);
    // The path as sent: its percent-escapes are part of what the client chose.
    const std::string path = req.target.substr(0, req.target.find('?'));
    seen_.push_back({req.method, path, req.body, req.get_header_value("Authorization")});
    const std::string key = req.method + " " + path;
    auto refuse = [&](int status, const char* code, const char* message) {
      res.status = status;
      res.set_content(nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump(),
                      "application/json");
    };
    // "/rpc" stands for the runtime itself, which takes the device's token.
    const std::string authorization = req.get_header_value("Authorization");
    if (path != "/rpc" &&
        (bearer_.empty() ? !authorization.starts_with("Bearer ") : authorization != bearer_))
      return refuse(401, "unauthorized", "Sign in again.");
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      res.status = q->second.front().status;
      res.set_content(q->second.front().body, "application/json");
      q->second.pop_front();
      return;
    }
    if (auto r = replies_.find(key); r != replies_.end())
      return res.set_content(r->second, "application/json");
    if (key == "GET /v1/runtime") {
      if (!has_runtime) return refuse(404, "no_runtime", "There is no cloud runtime yet.");
      return res.set_content(R"({"state":"started"})", "application/json");
    }
    if (key == "POST /v1/runtime") {
      has_runtime = true;
      return res.set_content("{}", "application/json");
    }
    if (key == "POST /v1/runtime/start")
      return res.set_content(nlohmann::json{{"url", runtime_url}}.dump(), "application/json");
    if (key == "POST /v1/runtime/tokens")
      return res.set_content(nlohmann::json{{"token", runtime_token}}.dump(), "application/json");
    if (req.method == "DELETE" && path.starts_with("/v1/runtime/tokens/")) {
      res.status = 204;
      return;
    }
    if (req.method == "DELETE" &&
        (path.starts_with("/v1/plugins/turns/") || path.starts_with("/v1/keys/"))) {
      res.status = 204;
      return;
    }
    refuse(404, "not_found", "No such path.");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, std::deque<Canned>> queued_;
  std::map<std::string, std::string> replies_;
  std::vector<Seen> seen_;
  std::string bearer_ = "Bearer acct-token";
};

// A cloud handle on the stand-in, signed in as "acct-token" (or signed out), with short
// readiness waits so that a test of them takes a second or two.
inline std::shared_ptr<Cloud> cloud_on(
    const CloudStandIn& standin, std::shared_ptr<MemorySecrets> secrets,
    const std::filesystem::path& store, bool signed_in = true, RuntimeCall runtime_call = {},
    std::optional<std::string> computer = "Desk",
    ListForCopy list_for_copy = vok_desktop::remote::for_cloud_copy()) {
  CloudInputs inputs;
  inputs.account.access_token = [signed_in](const CancelToken&) -> CloudResult<std::string> {
    if (!signed_in) return std::unexpected(CloudError::not_signed_in());
    return std::string("acct-token");
  };
  inputs.account.signed_in = [signed_in] { return signed_in; };
  inputs.secrets = std::move(secrets);
  inputs.windowed = true;
  inputs.store = store;
  inputs.env = vok_os::env::Vars::of({{"VOK_CLOUD_API_URL", standin.origin() + "/"}});
  inputs.runtime_call = std::move(runtime_call);
  inputs.list_for_copy = std::move(list_for_copy);
  inputs.computer_name = [computer] { return computer; };
  inputs.timings.ready_total = std::chrono::milliseconds(1500);
  inputs.timings.ready_attempt = std::chrono::milliseconds(500);
  inputs.timings.ready_pause = std::chrono::milliseconds(100);
  return Cloud::make(std::move(inputs));
}

}  // namespace vok_cloud::testing
