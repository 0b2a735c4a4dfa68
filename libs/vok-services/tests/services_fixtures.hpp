// A connected Google account for the tools' tests: the built-in catalog whose Google token
// endpoint is a fake provider, an account with a refresh token in a store in memory, and the
// calendar and mail addresses pointed at a fake API server.
#pragma once

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "vok_connect/connections/connections.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace services_test {

class MemorySecrets final : public vok_connect::secrets::Secrets {
 public:
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lock(m_);
    if (auto it = values_.find(std::string(key)); it != values_.end()) return it->second;
    return std::nullopt;
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(m_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    std::lock_guard lock(m_);
    values_.erase(std::string(key));
    return {};
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> values_;
};

inline std::string json(int status, std::string_view body) {
  return vok_test::fake::whole(status, "application/json", body);
}

// `scopes` of the account "google:p@example.com"; none: no account at all.
struct Google {
  vok_test::TempDir store;
  vok_test::fake::Server provider;
  vok_test::fake::Server api;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::optional<vok_connect::connections::Connections> connections;

  explicit Google(std::optional<std::vector<std::string>> scopes =
                      std::vector<std::string>{"https://www.googleapis.com/auth/gmail.send",
                                               "https://www.googleapis.com/auth/calendar.events"},
                  bool client = true) {
    auto catalog = vok_connect::catalog::Catalog::builtin();
    auto& oauth = catalog.providers[0].oauth;
    oauth.token_url = provider.base("/token");
    oauth.revoke_url.reset();
    oauth.client_id_env.reset();
    oauth.client_id = client ? "cid" : "";
    if (scopes) {
      std::string list;
      for (const auto& s : *scopes) list += (list.empty() ? "\"" : ",\"") + s + "\"";
      std::ofstream(store.path() / "connections.json")
          << fmt::format(R"({{"accounts":[{{"id":"google:p@example.com","provider":"google",)"
                         R"("name":"p@example.com","scopes":[{}],"connected_at":1}}]}})",
                         list);
      (void)secrets->set("account:google:p@example.com", "rt");
    }
    connections = vok_connect::connections::Connections::open(store.path(), catalog, secrets);
    connections->set_base("google.calendar", api.base("/calendar/v3"));
    connections->set_base("google.mail", api.base("/gmail/v1"));
  }

  // The provider's answer to the next refresh.
  void token(std::string_view access) {
    provider.reply(json(200, fmt::format(R"({{"access_token":"{}","expires_in":3600}})", access)));
  }
};

}  // namespace services_test
