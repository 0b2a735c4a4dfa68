// The account object behind every `Account` handle (account.hpp), for the account's sources.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vok_account/account.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_account {

inline constexpr std::string_view kTarget = "vok_account";
inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::chrono::seconds kReuseMargin{60};
inline constexpr std::chrono::seconds kDefaultLifetime{300};

struct Account::State {
  Service service;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets;
  vok_net::http::Client client;

  // calls.cpp takes this for cached_token, computer_name and computer_named, and lets it go before
  // any request is sent. It is a plain std::mutex, so code that holds it must not call a method
  // that locks it again.
  mutable std::mutex lock;
  std::optional<Profile> profile;
  std::optional<std::string> cached_token;
  Clock::time_point cached_until{};
  std::optional<vok_connect::catalog::Provider> provider;
  std::optional<std::string> computer_name;
  // Set once the service has answered 2xx or 404 to the naming call; from then on name_computer
  // returns before doing any work.
  bool computer_named = false;

  vok_os::sync::Mutex<> refresh_lock;
  std::mutex listeners_lock;
  std::vector<ChangeCallback> listeners;
};

}  // namespace vok_account
