// Codex model lists (paged over the app server) and the remembered tables; the effort
// split of a model selection.
#include "vok_model/cli/codex_models.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/codex_catalogs.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/accounts/lease.hpp"
#include "vok_model/cli/codex_app.hpp"
#include "vok_model/cli/program.hpp"
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_model::cli {

namespace {

namespace sync = vok_os::sync;
using ModelMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// Answers which models and efforts Codex offers, from two remembered tables: one for the own
// sign-in, one keyed by account and revision. A listing starts an app server, reads its models,
// stops it and, when the list is not empty, replaces the matching table. split_effort_for looks in
// a table first and lists on a separate thread when nothing is remembered. Each table has its own
// mutex, which must not be held while a listing runs, because the listing takes the same mutex to
// store its result.
struct Catalogs {
  std::mutex own_mutex;
  std::optional<ModelMap> own;
  std::mutex accounts_mutex;
  std::map<std::string, ModelMap, std::less<>> accounts;
};

// Allocated once and never deleted, so a thread still using the tables while the program exits
// does not find their mutexes destroyed.
Catalogs& catalogs() {
  static Catalogs* c = new Catalogs();  // lives to the end of the program
  return *c;
}

// When a model id appears twice in the list, the efforts of its last entry win.
ModelMap model_map(const std::vector<catalog::ModelOption>& models) {
  ModelMap out;
  for (const auto& m : models) out.insert_or_assign(m.id, m.efforts);
  return out;
}

std::string joined(std::span<const std::string_view> names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// A stored fault stays in force for later listings until another value is stored; `none` brings
// back normal listing.
std::atomic<detail::ListerFault> lister_fault{detail::ListerFault::none};

// Runs `list` on a thread of its own named "vok-codex-models" and waits for it: true when it
// listed. A thread that cannot be started, and a listing that ends by an exception, count as
// nothing listed, so the caller answers its failure rather than throwing or ending the program.
bool listed_on_own_thread(const std::function<bool()>& list) {
  // Read once, so both checks below act on the same fault even when a test changes it meanwhile.
  const auto fault = lister_fault.load();
  bool listed = false;
  std::optional<std::thread> lister;
  try {
    if (fault == detail::ListerFault::cannot_start)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // The thread captures `list`, `fault` and `listed` by reference, which holds only because this
    // function joins it before returning. The inner catch is needed as well as the outer one: an
    // exception leaving a thread's function ends the program, and the outer catch sees only a
    // failed start.
    lister.emplace([&] {
      try {
        sync::set_current_thread_name("vok-codex-models");
        if (fault == detail::ListerFault::throws) throw std::runtime_error("listing failed");
        listed = list();
      } catch (...) {
        listed = false;
      }
    });
  } catch (...) {
    // Reached only when no thread was started, so there is nothing to join.
    return false;
  }
  // The join also makes the thread's write to `listed` visible here; reading it earlier would be a
  // data race.
  lister->join();
  return listed;
}

}  // namespace

namespace detail {
// The two locks are taken one after the other, never together, so another thread may briefly see
// one table forgotten and the other still filled.
void forget_codex_catalogs() {
  auto& c = catalogs();
  {
    std::lock_guard lock(c.own_mutex);
    // Back to no table rather than an empty one: split_effort_for lists again only when the
    // optional holds nothing.
    c.own.reset();
  }
  std::lock_guard lock(c.accounts_mutex);
  c.accounts.clear();
}

void fail_codex_listers(ListerFault fault) {
  lister_fault.store(fault);
}
}  // namespace detail

std::span<const std::string_view> effort_names(Cli cli) {
  return program_of(cli).facts().efforts;
}

std::optional<std::vector<catalog::ModelOption>> codex_models() {
  return codex_models_for(std::nullopt);
}

std::optional<std::vector<catalog::ModelOption>> codex_models_for(
    const std::optional<accounts::ModelAccount>& account) {
  auto program = locate(Cli::Codex);
  if (!program) return std::nullopt;
  return codex_models_from_for(*program, account, kListingLimit);
}

// Gives none when the lease, the start or the listing fails, or when the list is empty. In those
// cases the tables stay as they were, so an earlier good listing survives a failed one.
std::optional<std::vector<catalog::ModelOption>> codex_models_from_for(
    const std::filesystem::path& program, const std::optional<accounts::ModelAccount>& account,
    std::chrono::milliseconds limit) {
  // Declared before `app`, so on every return the lease is released after the app server object is
  // gone.
  std::optional<accounts::Lease> lease;
  if (account) {
    auto taken = accounts::Lease::acquire(*account);
    if (!taken) return std::nullopt;
    lease.emplace(std::move(*taken));
  }
  const auto cap = sync::Clock::now() + limit;
  auto app = codex_app::CodexApp::start_catalog_for(program, account, codex_app::kClientVersion,
                                                    sync::CancelToken::never(), cap);
  if (!app) return std::nullopt;
  auto models = app->models();
  // Stopped before the result is looked at, so a failed listing does not leave the server running
  // either.
  std::move(*app).stop();
  // An empty list counts as a failure and is not remembered; otherwise every later effort would be
  // refused from an empty table without a new listing.
  if (!models || models->empty()) return std::nullopt;
  if (account) {
    auto& c = catalogs();
    std::lock_guard lock(c.accounts_mutex);
    c.accounts.insert_or_assign(catalog_key(*account), model_map(*models));
  } else {
    remember_codex_models(*models);
  }
  return models;
}

// Sends no usage request of its own: it starts an app server, stops it, and judges success by
// comparing the usage recorded before and after.
Result<void> refresh_codex_usage(const std::optional<accounts::ModelAccount>& account,
                                 const sync::CancelToken& cancel) {
  std::optional<accounts::Lease> lease;
  if (account) lease.emplace(VOK_TRY(accounts::Lease::acquire(*account)));
  const auto program = locate(Cli::Codex);
  if (!program)
    return std::unexpected(ProviderError::missing_credential("Codex is not installed."));
  // Both readings must use the same key, or the comparison of their report times would mean
  // nothing.
  const std::string key = account ? account->id : "codex";
  const auto before = usage::usage_of(key);
  const auto cap = sync::Clock::now() + kListingLimit;
  auto app = codex_app::CodexApp::start_for(*program, account, cancel, cap);
  // Cancelled: the exchange is dropped (its server killed) and what it read is not kept.
  if (cancel.cancelled())
    return std::unexpected(ProviderError::api("codex", "Could not refresh usage. Try again."));
  if (!app) {
    if (app.error().kind == codex_app::AppError::Kind::TimedOut)
      return std::unexpected(ProviderError::api("codex", "Usage refresh timed out. Try again."));
    return std::unexpected(ProviderError::api("codex", "Could not refresh usage. Try again."));
  }
  std::move(*app).stop();
  const auto after = usage::usage_of(key);
  // Fresh means there are windows and the report time changed. With 1000 before and 1000 after,
  // the old report is still there and the refresh failed; with nothing before, a report that has
  // windows is enough.
  const bool fresh =
      after && !after->windows.empty() && (!before || before->reported_ms != after->reported_ms);
  if (fresh) return {};
  if (sync::Clock::now() >= cap)
    return std::unexpected(ProviderError::api("codex", "Usage refresh timed out. Try again."));
  return std::unexpected(ProviderError::api("codex", "Usage is unavailable. Try again later."));
}

void remember_codex_models(const std::vector<catalog::ModelOption>& models) {
  // Built before the lock is taken, so readers wait only for the move.
  auto map = model_map(models);
  auto& c = catalogs();
  std::lock_guard lock(c.own_mutex);
  c.own = std::move(map);
}

// The revision is part of the key, so a changed account misses its old entry and is listed again:
// id `a` gives `a:3` at revision 3 and `a:4` at revision 4.
std::string catalog_key(const accounts::ModelAccount& account) {
  return fmt::format("{}:{}", account.id, account.revision);
}

bool load_codex_catalog() {
  return listed_on_own_thread([] { return codex_models().has_value(); });
}

// Splits at the last `@`, so a model id may contain one itself: `a@b@high` gives model `a@b` and
// effort `high`, if the program knows that effort. Without an `@` the whole trimmed text is the
// model and there is no effort.
Result<EffortSplit> split_effort_names(Cli cli, std::string_view selection) {
  const std::string_view text = vok_core::text::trim_white_space(selection);
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return EffortSplit{std::string(text), std::nullopt};
  const std::string model(text.substr(0, at));
  const std::string effort(text.substr(at + 1));
  const auto names = effort_names(cli);
  bool known = false;
  for (auto n : names) known = known || n == effort;
  // `@high` and `m@` are refused here too, with the same message as an unknown effort.
  if (model.empty() || effort.empty() || !known)
    return std::unexpected(ProviderError::api(
        std::string(provider_name(cli)),
        fmt::format("effort `{}` is unavailable; choose {}", effort, joined(names))));
  return EffortSplit{model, effort};
}

Result<EffortSplit> split_effort_for(Cli cli, std::string_view selection,
                                     const std::optional<accounts::ModelAccount>& account) {
  auto named = VOK_TRY(split_effort_names(cli, selection));
  // Without an effort, or for a program that lists no models, there is nothing to check against a
  // table.
  if (!program_of(cli).facts().lists_models || !named.effort) return named;
  const std::string model = std::move(named.model);
  const std::string effort = std::move(*named.effort);

  auto& c = catalogs();
  if (account) {
    const std::string key = catalog_key(*account);
    bool remembered = false;
    {
      std::lock_guard lock(c.accounts_mutex);
      remembered = c.accounts.contains(key);
    }
    if (!remembered) {
      const bool listed =
          listed_on_own_thread([&] { return codex_models_for(account).has_value(); });
      if (!listed)
        return std::unexpected(ProviderError::api(
            "codex", "Could not verify this account's models. Retry in Models."));
    }
    std::lock_guard lock(c.accounts_mutex);
    // Searched again under a new lock, because the tables may have been forgotten since the check
    // or the listing. A missing entry is then answered like a model that was not advertised.
    const auto entry = c.accounts.find(key);
    if (entry != c.accounts.end()) {
      const auto found = entry->second.find(model);
      if (found != entry->second.end() && contains(found->second, effort))
        return EffortSplit{model, effort};
    }
    return std::unexpected(
        ProviderError::api("codex", "This account did not advertise that model and effort."));
  }

  bool remembered = false;
  {
    std::lock_guard lock(c.own_mutex);
    remembered = c.own.has_value();
  }
  if (!remembered && !load_codex_catalog())
    return std::unexpected(ProviderError::api(
        "codex", "could not verify that effort for this Codex model; list models and try again"));
  std::lock_guard lock(c.own_mutex);
  // The table can be forgotten between the load and this lock, so it is tested once more before
  // use.
  if (!c.own)
    return std::unexpected(
        ProviderError::api("codex", fmt::format("Codex did not advertise model `{}`", model)));
  const auto found = c.own->find(model);
  if (found == c.own->end())
    return std::unexpected(
        ProviderError::api("codex", fmt::format("Codex did not advertise model `{}`", model)));
  if (contains(found->second, effort)) return EffortSplit{model, effort};
  // `found` points into the table, so the message is built while the lock is still held.
  return std::unexpected(
      ProviderError::api("codex", fmt::format("effort `{}` is unavailable for `{}`; choose {}",
                                              effort, model, joined(found->second))));
}

}  // namespace vok_model::cli
