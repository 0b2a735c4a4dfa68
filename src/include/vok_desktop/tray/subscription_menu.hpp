// The tray's subscription lines: one section per subscription account of the claude and
// codex command-line agents (the person's own sign-in on this computer and the model accounts
// added in Models), each with how much of every rate-limit window is left and when it resets;
// and the menu task that gathers them and replaces the tray menu when they change.
//
// `entries` and `entry` are pure. The task (`SubscriptionMenu`) runs on a thread of its own:
// every pass reads the accounts and the recorded usage (the agents' sign-in status at most once
// a minute), refreshes Codex usage when the person clicked or pointed at the tray (at most
// every 15 seconds, 4 refreshes at once, 8 seconds for the batch, 6 for one account; what
// still runs at the batch's end is cancelled), builds
// the entries and asks the window to replace the menu when they changed; then it waits 15
// seconds or for the tray's wake signal (one kept at most). It ends at the first pass that
// finds the tray gone, or when it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vok_connect/model_accounts/model_account.hpp"
#include "vok_core/general_error.hpp"
#include "vok_desktop/tray/menu.hpp"
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::tray {

using vok_connect::model_accounts::AccountState;
using vok_connect::model_accounts::ModelAccount;
using vok_model::usage::SubscriptionUsage;

// A command-line agent signed in on this computer: "claude" or "codex", with the account's
// e-mail when its status gave one.
struct LocalAgent {
  std::string program;
  std::optional<std::string> label;
  friend bool operator==(const LocalAgent&, const LocalAgent&) = default;
};

// One section: the usage record of `id` worded for the person at `now_ms`.
SubscriptionEntry entry(std::string id, std::string_view title, AccountState state,
                        const std::vector<SubscriptionUsage>& usage, std::uint64_t now_ms);
// Claude's own sign-in, its model accounts, then Codex's: every section of the menu.
std::vector<SubscriptionEntry> entries(const std::vector<ModelAccount>& accounts,
                                       const std::vector<SubscriptionUsage>& usage,
                                       const std::vector<LocalAgent>& local, std::uint64_t now_ms);

// What the task asks of the world; each member has the real program's form by default.
struct MenuSources {
  std::function<vok_core::Expected<std::vector<ModelAccount>, vok_core::GeneralError>()> accounts;
  std::function<std::vector<SubscriptionUsage>()> usage;
  // The agents signed in here (both status checks, run together).
  std::function<std::vector<LocalAgent>()> local_agents;
  // One Codex refresh: an account, or this computer's sign-in without one; or its failure.
  // Once the token fires (the batch's deadline, or the task's stop) it ends and records
  // nothing more.
  std::function<vok_core::Expected<void, vok_core::GeneralError>(const std::optional<ModelAccount>&,
                                                                 const vok_os::sync::CancelToken&)>
      refresh_codex;
  std::function<std::uint64_t()> now_ms;
};
MenuSources real_sources();

// The window's side: whether the tray still exists, and the menu's replacement (answered
// through the callback on the window's thread; false when it failed).
struct MenuTarget {
  std::function<bool()> tray_exists;
  std::function<void(std::vector<SubscriptionEntry>, std::function<void(bool)>)> replace;
};

// How long one batch of Codex refreshes may take.
inline constexpr std::chrono::milliseconds kCodexBatchLimit{8000};

class SubscriptionMenu {
 public:
  // `batch_limit`: the Codex batch's deadline (tests shorten it).
  SubscriptionMenu(MenuSources sources, MenuTarget target,
                   std::chrono::milliseconds batch_limit = kCodexBatchLimit);
  ~SubscriptionMenu();  // stops the task and waits for it
  SubscriptionMenu(const SubscriptionMenu&) = delete;
  SubscriptionMenu& operator=(const SubscriptionMenu&) = delete;

  // The tray was clicked or pointed at: ends the current wait (one signal kept at most).
  void wake();
  // How many passes have run, the entries applied last and whether the task ended (tests).
  std::uint64_t passes() const;
  std::optional<std::vector<SubscriptionEntry>> applied() const;
  bool ended() const;

  // What the task shares with the refreshes it leaves running and with the window's reply:
  // every wait of the task wakes on `changed` and ends when `stopping` is set.
  struct State;

 private:
  void run();
  // Refreshes the Codex usage of `targets`; the keys whose refresh did not succeed.
  std::vector<std::string> refresh(const std::vector<std::optional<ModelAccount>>& targets);

  MenuSources sources_;
  MenuTarget target_;
  std::chrono::milliseconds batch_limit_;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace vok_desktop::tray
