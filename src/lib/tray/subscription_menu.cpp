// The tray's subscription lines and their menu task (subscription_menu.hpp).
#include "vok_desktop/tray/subscription_menu.hpp"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/codex_models.hpp"
#include "vok_model/cli/status.hpp"
#include "vok_os/log.hpp"

namespace vok_desktop::tray {

namespace {

// Keeps the subscription lines of the tray menu current from a background thread. Each pass of run
// reads the accounts, local agents and usage from MenuSources, turns them into entries, and hands
// them to MenuTarget only if they differ from what the window last confirmed. wake asks for an
// early pass, which may also refresh Codex usage through short-lived threads. The task, those
// threads and the window's answer meet in one shared State, whose single mutex and condition
// variable serve every wait.
constexpr std::string_view kTarget = "vok_ui::desktop";
constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kUnavailable = "Usage unavailable";
constexpr std::size_t kTitleChars = 64;
constexpr std::chrono::seconds kStatusEvery{60};
constexpr std::chrono::seconds kRefreshEvery{15};
constexpr std::chrono::seconds kReplaceLimit{3};
constexpr std::chrono::seconds kIdle{15};
constexpr std::size_t kRefreshesAtOnce = 4;

// Rounds up without forming a + b - 1, which could overflow: 61 by 60 gives 2, 60 by 60 gives 1.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// Counts UTF-8 characters, not bytes, so a cut never splits a character of valid text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < n; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: below 0x80 one byte, below 0xe0 two, below 0xf0 three,
    // otherwise four. The min keeps a truncated last character from running past the end.
    i = std::min(text.size(), i + (c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4));
  }
  return std::string(text.substr(0, i));
}

// Builds one line from bucket, window length, share left and reset time, leaving out the parts
// that are missing. With 300 minutes, 40 percent used and a reset 90 seconds away it reads 5h, 60%
// left, resets in 2m, with dots between.
std::string window_line(const vok_model::usage::UsageWindow& w, std::uint64_t now_s) {
  std::string length;
  if (w.minutes) {
    // 10080 minutes are seven days. Otherwise whole hours are shown as hours and the rest as
    // minutes: 300 gives 5h, 90 gives 90m.
    if (*w.minutes == 10080)
      length = "Week";
    else if (*w.minutes < 60 || *w.minutes % 60 != 0)
      length = fmt::format("{}m", *w.minutes);
    else
      length = fmt::format("{}h", *w.minutes / 60);
  }
  std::string prefix;
  for (const std::string& part : {w.bucket.value_or(""), length}) {
    if (part.empty()) continue;
    if (!prefix.empty()) prefix += kDot;
    prefix += part;
  }
  if (!prefix.empty()) prefix += kDot;
  // The values are unsigned, so use above 100 percent is caught before the subtraction could wrap
  // around.
  const std::uint32_t left = w.used_percent > 100 ? 0 : 100 - w.used_percent;
  std::string reset;
  if (w.resets_at) {
    // The comparison also protects the unsigned subtraction below. A reset time that has been
    // reached means the figures describe a window that is over.
    if (*w.resets_at > now_s) {
      // Each step rounds up, so the wait is not understated: 61 minutes show as 2h, 1440 as 1d and
      // 1441 as 2d.
      const std::uint64_t m = ceil_div(*w.resets_at - now_s, 60);
      if (m < 60)
        reset = fmt::format("{}resets in {}m", kDot, m);
      else if (m >= 1440)
        reset = fmt::format("{}resets in {}d", kDot, ceil_div(m, 1440));
      else
        reset = fmt::format("{}resets in {}h", kDot, ceil_div(m, 60));
    } else {
      reset = fmt::format("{}refresh needed", kDot);
    }
  }
  return fmt::format("{}{}% left{}", prefix, left, reset);
}

}  // namespace

// Account state comes first: a reconnecting or removing account shows only that, whatever usage is
// on record. Otherwise the usage record whose account equals the id supplies the lines.
SubscriptionEntry entry(std::string id, std::string_view title, AccountState state,
                        const std::vector<SubscriptionUsage>& usage, std::uint64_t now_ms) {
  SubscriptionEntry out{.id = std::move(id), .title = first_chars(title, kTitleChars), .lines = {}};
  if (state == AccountState::Reconnecting) {
    out.lines = {"Reconnect required"};
    return out;
  }
  if (state == AccountState::Removing) {
    out.lines = {"Removing account"};
    return out;
  }
  // Compares with out.id because id has already been moved from.
  const auto record =
      std::ranges::find_if(usage, [&](const SubscriptionUsage& u) { return u.account == out.id; });
  if (record == usage.end()) {
    out.lines = {std::string(kUnavailable)};
    return out;
  }
  if (record->limited) out.lines.emplace_back("Limit reached");
  for (const auto& w : record->windows) out.lines.push_back(window_line(w, now_ms / 1000));
  // Runs before the age line is added, so a record with no windows and no limit says that usage is
  // unavailable and may still tell how old the report is.
  if (out.lines.empty()) out.lines.emplace_back(kUnavailable);
  // A report stamped later than now_ms counts as age 0 instead of wrapping around. Ages under five
  // minutes are not shown; 300000 ms give 5m, 3600000 ms give 1h.
  const std::uint64_t age = now_ms > record->reported_ms ? now_ms - record->reported_ms : 0;
  if (age >= 300'000)
    out.lines.push_back(age >= 3'600'000 ? fmt::format("Reported {}h ago", age / 3'600'000)
                                         : fmt::format("Reported {}m ago", age / 60'000));
  return out;
}

// Fixes the order of the menu: Claude before Codex, and within each the agent on this computer
// before the accounts. A local agent uses the program name as its id, the same "codex" that
// refresh uses as the key for a target without an account. Removed accounts are left out.
std::vector<SubscriptionEntry> entries(const std::vector<ModelAccount>& accounts,
                                       const std::vector<SubscriptionUsage>& usage,
                                       const std::vector<LocalAgent>& local, std::uint64_t now_ms) {
  std::vector<SubscriptionEntry> out;
  for (const auto& [program, name] :
       {std::pair<std::string_view, std::string_view>{"claude", "Claude"}, {"codex", "Codex"}}) {
    for (const auto& agent : local)
      if (agent.program == program)
        out.push_back(
            entry(std::string(program),
                  fmt::format("{}{}{}", name, kDot, agent.label.value_or("This computer")),
                  AccountState::Active, usage, now_ms));
    for (const auto& account : accounts)
      if (account.provider == program && !account.removed)
        out.push_back(entry(account.id, fmt::format("{}{}{}", name, kDot, account.name),
                            account.state, usage, now_ms));
  }
  return out;
}

MenuSources real_sources() {
  return MenuSources{
      .accounts = []() -> vok_core::Expected<std::vector<ModelAccount>, vok_core::GeneralError> {
        auto listed = vok_model::accounts::list();
        if (!listed) return std::unexpected(vok_core::GeneralError(listed.error().message()));
        return *listed;
      },
      .usage = [] { return vok_model::usage::subscription_usage(); },
      .local_agents =
          [] {
            using vok_model::cli::Cli;
            std::vector<LocalAgent> out;
            vok_model::cli::CliStatus codex;
            // The two status calls run side by side to save time. codex is written by the other
            // thread and may be read only after the join.
            std::jthread beside([&] { codex = vok_model::cli::status(Cli::Codex); });
            const auto claude = vok_model::cli::status(Cli::Claude);
            beside.join();
            if (claude.signed_in) out.push_back({"claude", claude.identity});
            if (codex.signed_in) out.push_back({"codex", codex.identity});
            return out;
          },
      .refresh_codex = [](const std::optional<ModelAccount>& account,
                          const vok_os::sync::CancelToken& cancel)
          -> vok_core::Expected<void, vok_core::GeneralError> {
        auto refreshed = vok_model::cli::refresh_codex_usage(account, cancel);
        if (!refreshed) return std::unexpected(vok_core::GeneralError(refreshed.error().message()));
        return {};
      },
      .now_ms =
          [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            // A clock set before 1970 gives a negative count, which would become a huge unsigned
            // number.
            return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
          },
  };
}

// Held by shared pointer so that detached refresh threads and a late window answer can still use
// it after the menu object is gone. The mutex guards every field. All waiters share one condition
// variable, so each waits with its own predicate and wake-ups use notify_all.
struct SubscriptionMenu::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
  bool stopping = false;
  bool ended = false;
  std::uint64_t passes = 0;
  std::optional<std::vector<SubscriptionEntry>> applied;
};

SubscriptionMenu::SubscriptionMenu(MenuSources sources, MenuTarget target,
                                   std::chrono::milliseconds batch_limit)
    : sources_(std::move(sources)),
      target_(std::move(target)),
      batch_limit_(batch_limit),
      state_(std::make_shared<State>()) {
  // Started in the body, when the members set in the initialiser list, state_ among them, are
  // ready. ended is set after run returns, on whichever path it left.
  thread_ = std::jthread([this] {
    run();
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->changed.notify_all();
  });
}

SubscriptionMenu::~SubscriptionMenu() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a waiter cannot check its predicate, miss the change and then
    // sleep through the notification.
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

void SubscriptionMenu::wake() {
  {
    std::lock_guard lock(state_->mutex);
    // The flag remembers a wake that arrives in the middle of a pass: the next wait then returns
    // at once. Several wakes before that count as one.
    state_->woken = true;
  }
  state_->changed.notify_all();
}

std::uint64_t SubscriptionMenu::passes() const {
  std::lock_guard lock(state_->mutex);
  return state_->passes;
}

std::optional<std::vector<SubscriptionEntry>> SubscriptionMenu::applied() const {
  std::lock_guard lock(state_->mutex);
  return state_->applied;
}

bool SubscriptionMenu::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

std::vector<std::string> SubscriptionMenu::refresh(
    const std::vector<std::optional<ModelAccount>>& targets) {
  // Each refresh runs on a thread of its own, at most four at once; the batch waits up to its
  // deadline (or the task's stop), then cancels what still runs, whose key counts as failed.
  // The threads hold the shared state, never the task.
  struct Batch {
    // Guarded by the mutex in State, not by one of its own.
    std::size_t running = 0;
    std::size_t done = 0;
    std::set<std::string> ok;
  };
  auto batch = std::make_shared<Batch>();
  const auto state = state_;
  std::vector<std::string> keys;
  // One deadline covers the whole batch, including the time spent waiting for a free place.
  const auto deadline = std::chrono::steady_clock::now() + batch_limit_;
  const vok_os::sync::CancelToken cancel;
  for (const auto& target : targets) {
    const std::string key = target ? target->id : "codex";
    {
      std::unique_lock lock(state->mutex);
      // Waits for a place among the four. Running out of time or being stopped ends the starting
      // of further targets.
      if (!state->changed.wait_until(
              lock, deadline,
              [&] { return batch->running < kRefreshesAtOnce || state->stopping; }) ||
          state->stopping)
        break;
      // Counted before the thread starts, under the same lock as the check, so the limit holds.
      ++batch->running;
    }
    keys.push_back(key);
    std::thread([state, batch, key, target, cancel, refresh = sources_.refresh_codex] {
      const auto result = refresh(target, cancel);
      if (!result)
        vok_os::log::debug(kTarget, "Subscription usage refresh unavailable",
                           {{"error", result.error().chain()}});
      // The refresh itself ran without the lock; only the bookkeeping needs it.
      std::lock_guard lock(state->mutex);
      --batch->running;
      ++batch->done;
      if (result) batch->ok.insert(key);
      state->changed.notify_all();
    }).detach();
  }
  std::vector<std::string> failed;
  std::unique_lock lock(state->mutex);
  // keys holds just the targets that were started, so the wait does not hang on those the loop
  // above never reached.
  state->changed.wait_until(lock, deadline,
                            [&] { return batch->done == keys.size() || state->stopping; });
  cancel.cancel();  // leaving the batch ends what is left of it
  // Goes through all targets, not just the started ones, so one that never got a place is reported
  // as failed too. The lock is still held, so a thread finishing late cannot change ok during the
  // check.
  for (const auto& target : targets) {
    const std::string key = target ? target->id : "codex";
    if (!batch->ok.contains(key)) failed.push_back(key);
  }
  return failed;
}

// The loop of the task. It ends when the menu is being destroyed or the tray no longer exists.
void SubscriptionMenu::run() {
  using Clock = std::chrono::steady_clock;
  const auto state = state_;
  auto stopping = [&] {
    std::lock_guard lock(state->mutex);
    return state->stopping;
  };
  std::vector<LocalAgent> local;
  std::optional<Clock::time_point> last_status;
  std::optional<Clock::time_point> last_refresh;
  std::vector<std::string> failed;
  // Starts as true so that the first pass refreshes usage without a wake.
  bool woken = true;
  while (true) {
    if (stopping() || !target_.tray_exists()) return;
    // Passes come about every 15 seconds when idle, but the agents' status is asked for at most
    // once a minute; passes in between reuse local.
    if (!last_status || Clock::now() - *last_status >= kStatusEvery) {
      local = sources_.local_agents();
      last_status = Clock::now();
    }
    // Read before the refresh, which can take a while, so a report made during it may be newer
    // than now; entry() then treats its age as 0.
    const std::uint64_t now = sources_.now_ms();
    std::vector<SubscriptionEntry> made;
    auto accounts = sources_.accounts();
    if (!accounts) {
      vok_os::log::warn(kTarget, "VOK could not read subscription accounts",
                        {{"error", accounts.error().chain()}});
      made = {SubscriptionEntry{
          .id = "unavailable", .title = "Subscriptions", .lines = {std::string(kUnavailable)}}};
    } else {
      // Only a woken pass refreshes, and not within 15 seconds after the last batch ended. A wake
      // 5 seconds after a batch still rebuilds the menu, but from the usage already on record.
      if (woken && (!last_refresh || Clock::now() - *last_refresh >= kRefreshEvery)) {
        std::vector<std::optional<ModelAccount>> targets;
        for (const auto& a : *accounts)
          if (a.provider == "codex" && a.state == AccountState::Active && !a.removed)
            targets.emplace_back(a);
        if (std::ranges::any_of(local, [](const LocalAgent& l) { return l.program == "codex"; }))
          targets.emplace_back(std::nullopt);
        // Kept across passes, so the note about a failed refresh stays on an entry until a later
        // batch succeeds for it.
        failed = refresh(targets);
        last_refresh = Clock::now();
      }
      made = entries(*accounts, sources_.usage(), local, now);
      // Entries that already say usage is unavailable do not get the second message.
      for (auto& e : made)
        if (std::ranges::find(failed, e.id) != failed.end() &&
            std::ranges::find(e.lines, kUnavailable) == e.lines.end())
          e.lines.emplace_back("Could not refresh usage");
    }
    std::unique_lock lock(state->mutex);
    // An unchanged menu is not sent again, which spares the window a replacement on each idle
    // pass.
    if (!state->applied || *state->applied != made) {
      // The window answers on its own thread; the answer lands in the shared state.
      auto answer = std::make_shared<std::optional<bool>>();
      // The answer takes the same mutex, so holding it across replace would deadlock if the target
      // answered at once or waited for its own thread.
      lock.unlock();
      target_.replace(made, [state, answer](bool ok) {
        std::lock_guard reply(state->mutex);
        *answer = ok;
        state->changed.notify_all();
      });
      lock.lock();
      // After three seconds without an answer the pass goes on. A late answer still lands in its
      // shared slot, but nobody reads it any more.
      state->changed.wait_for(lock, kReplaceLimit,
                              [&] { return answer->has_value() || state->stopping; });
      // applied changes only on a confirmed success. After a refusal or a time-out the next pass
      // finds a difference again and so retries.
      if (*answer && **answer)
        state->applied = made;
      else if (!state->stopping)
        vok_os::log::warn(kTarget, "Subscription menu update did not complete; will retry");
    }
    // Counts completed passes, also those whose menu update failed.
    ++state->passes;
    state->changed.notify_all();
    state->changed.wait_for(lock, kIdle, [&] { return state->woken || state->stopping; });
    if (state->stopping) return;
    // Read and cleared under the lock that the wait returned with, so a wake cannot slip in
    // between and be lost.
    woken = state->woken;
    state->woken = false;
  }
}

}  // namespace vok_desktop::tray
