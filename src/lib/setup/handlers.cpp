// The setup page's handlers (see handlers.hpp).
#include "vok_desktop/setup/handlers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_desktop/setup/jobs.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/names.hpp"
#include "vok_os/open/open.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_desktop::setup {

using vok_core::json::Value;
using vok_host::Result;

namespace {

namespace fs = std::filesystem;

// A text parameter: the string under `key`, trimmed; "" when missing or not text.
std::string text(const Value& params, std::string_view key) {
  // Parameters of the wrong shape give the same "" as a missing key, so callers have one case to
  // refuse.
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return std::string(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
}

// Carries the causes along with the message, which `vok_host::fail` with a message alone would
// drop.
Result<Value> from(const DesktopError& e) {
  return std::unexpected(vok_host::HostError(e.message(), e.causes()));
}

// The answer of "reduzuv.state" and "reduzuv.use_model": the remembered model, or null.
struct ModelChoice {
  std::optional<std::string> model;
};
constexpr auto kModelChoice =
    vok_host::answers::record<ModelChoice>(vok_core::json::field("model", &ModelChoice::model));

// Reads the choice afresh, so after a change the page is told what is now stored and not what it
// sent.
Value model_of(const choice::Choice& c) {
  return vok_host::answers::of(kModelChoice, ModelChoice{.model = c.get()});
}

// The answer of "reduzuv.run": the job's id.
struct JobStarted {
  std::uint64_t id = 0;
};
constexpr auto kJobStarted =
    vok_host::answers::record<JobStarted>(vok_core::json::field("id", &JobStarted::id));

// The answer of "reduzuv.folder": the folder the project's files are in now.
struct FolderChosen {
  std::string path;
};
constexpr auto kFolderChosen =
    vok_host::answers::record<FolderChosen>(vok_core::json::field("path", &FolderChosen::path));

// The answer of "reduzuv.plan": what a job would run, shown to the person before it runs.
struct PlanShown {
  std::optional<std::string> command;
};
constexpr auto kPlanShown =
    vok_host::answers::record<PlanShown>(vok_core::json::field("command", &PlanShown::command));

// One instance is shared by the handlers that need it. `choice` is also held by whoever passed it
// in, while the settings and jobs belong to this state.
struct State {
  std::shared_ptr<choice::Choice> choice;
  Settings settings;
  Jobs jobs;
};

// Everything is checked before `jobs.start`, so a refused request starts nothing. The answer
// carries the id, which is what "reduzuv.cancel_job" takes.
Result<Value> run(State& state, const vok_host::ProjectHandlerCtx& ctx, const Value& params) {
  // Taken before the checks, so a refused request uses up a number and the ids of started jobs can
  // have gaps.
  const std::uint64_t id = state.jobs.next_id();
  const std::string job = text(params, "job");
  auto plan = setup::plan(job, text(params, "model"), state.settings);
  if (!plan) return from(plan.error());
  std::optional<vok_connect::model_accounts::ModelAccount> account;
  // The account is optional; without one the job starts with an empty `account`.
  if (const std::string wanted = text(params, "account"); !wanted.empty()) {
    auto found = vok_model::accounts::get(wanted);
    // The lookup has three outcomes: it failed, it worked but found no such account, or it found
    // one.
    if (!found) return vok_host::fail(found.error().message());
    if (!*found) return vok_host::fail("This account was removed.");
    if ((*found)->state != vok_connect::model_accounts::AccountState::Reconnecting)
      return vok_host::fail("Reconnect this account before signing in.");
    // The job name has to match the account's provider: a provider "abc" is accepted only with the
    // job "login_abc". Otherwise a sign-in to one provider could be started for another's account.
    if (job != "login_" + (*found)->provider)
      return vok_host::fail("This step does not sign in to that account.");
    account = std::move(**found);
  }
  state.jobs.start(id, std::move(*plan), std::move(account), ctx.feed, state.settings);
  return vok_host::answers::of(kJobStarted, JobStarted{.id = id});
}

// What "reduzuv.run" with the same parameters would run (nothing starts), or its refusal.
Result<Value> plan_shown(const State& state, const Value& params) {
  // Uses the same planning call and inputs as `run`, so the command shown is built the same way.
  // The account is not looked at here, so `run` may still refuse.
  auto planned = setup::plan(text(params, "job"), text(params, "model"), state.settings);
  if (!planned) return from(planned.error());
  return vok_host::answers::of(kPlanShown, PlanShown{.command = shown(*planned)});
}

Result<Value> cancel_job(State& state, const vok_host::ProjectHandlerCtx& ctx,
                         const Value& params) {
  // A missing id becomes null, which matches none of the number forms below and ends in the
  // question.
  const Value id = params.is_object() && params.contains("id") ? params["id"] : Value(nullptr);
  std::uint64_t n = 0;
  // Tested first because an unsigned number also counts as an integer, and one above the signed
  // range would not survive the signed read below.
  if (id.is_number_unsigned())
    n = id.get<std::uint64_t>();
  else if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(id.get<std::int64_t>());
  else if (id.is_number_float() && id.get<double>() >= 0 &&
           id.get<double>() == std::floor(id.get<double>()) && id.get<double>() < 1.8e19)
    n = static_cast<std::uint64_t>(id.get<double>());
  else
    return vok_host::fail("Which sign-in?");
  // The job is cancelled before the event goes out, so the page hears "failed" only after the
  // request to stop was made.
  state.jobs.cancel(n);
  Value payload = Value::object();
  payload["id"] = n;
  payload["state"] = "failed";
  payload["text"] = "Sign-in cancelled.";
  ctx.feed.emit("reduzuv:job", std::move(payload));
  return vok_host::answers::done();
}

Result<Value> open_page(const Value& params) {
  const std::string url = text(params, "url");
  // The test is case-sensitive and also refuses a missing url, which arrives here as "".
  if (!url.starts_with("https://")) return vok_host::fail("only https pages open");
  if (auto opened = vok_os::open::sys::open(url); !opened)
    return vok_host::fail(opened.error().message());
  return vok_host::answers::done();
}

// Tries to move the project's files from its workspace to a named folder under the person's
// documents. When there is no documents folder, or the move is not possible, the workspace stays
// the answer.
Result<Value> folder(const vok_host::ProjectHandlerCtx& ctx, const Value& params) {
  const std::string name = folder_name(text(params, "name"));
  auto workspace =
      vok_runtime::workspace::workspace_dir(*ctx.engine->store(), ctx.project.id.str());
  if (!workspace) return vok_host::fail(workspace.error().message());
  fs::path chosen = *workspace;
  if (auto documents = vok_os::dirs::documents()) {
    std::error_code ec;
    if (fs::is_directory(*documents, ec)) {
      // On a name clash or a failed rename this returns the workspace path itself, so `chosen` is
      // where the files really are.
      auto moved = moved_into(*workspace, *documents / "VOK" / name);
      if (!moved) return from(moved.error());
      chosen = std::move(*moved);
    }
  }
  std::error_code ec;
  // The workspace may not exist on disk yet; the page should get a path that does.
  fs::create_directories(chosen, ec);
  if (ec) return vok_host::fail(ec.message());
  // A file path can hold bytes that are not UTF-8, which a JSON string cannot carry.
  return vok_host::answers::of(kFolderChosen,
                               FolderChosen{.path = vok_core::text::lossy_utf8(chosen.string())});
}

}  // namespace

// Strips full stops and white space from both ends, in any mixture, before the general name
// cleaning: " ..My app. . " becomes "My app".
std::string folder_name(std::string_view name) {
  std::size_t begin = 0, end = name.size();
  auto trimmed_at = [&](std::size_t i) {
    return name[i] == '.' || vok_core::text::white_space_at(name, i) > 0;
  };
  while (begin < end && trimmed_at(begin))
    begin += std::max<std::size_t>(1, vok_core::text::white_space_at(name, begin));
  // From the end, character by character: full stops and white space.
  std::string_view rest = name.substr(begin, end - begin);
  while (!rest.empty()) {
    if (rest.back() == '.') {
      rest.remove_suffix(1);
      continue;
    }
    const auto shorter = vok_core::text::trim_end_white_space(rest);
    // Neither a full stop nor white space was left to remove; without this exit the loop would not
    // end.
    if (shorter.size() == rest.size()) break;
    rest = shorter;
  }
  const std::string cleaned = vok_os::fs::clean_name(rest);
  // These two results say nothing about the project, so a readable name takes their place. The
  // comparison is exact.
  if (cleaned == "default" || cleaned == "untitled") return "My project";
  return cleaned;
}

// Moves the contents of `from` into `to` as a whole or not at all, and returns the folder that
// holds them. An error is returned only when `to` cannot be created. A missing `from` gives no
// names, so the answer is then `to`.
DesktopResult<fs::path> moved_into(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> names;
  std::error_code ec;
  // The names are collected first because renaming entries while iterating over their folder could
  // make the iteration skip some.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(DesktopError(ec.message()));
  for (const auto& n : names)
    if (fs::exists(fs::symlink_status(to / n, ec))) return from;
  std::vector<fs::path> moved;
  for (const auto& n : names) {
    // Fails, for example, when the two folders are on different file systems, since a rename does
    // not copy.
    fs::rename(from / n, to / n, ec);
    if (ec) {
      // Puts back what had already moved, as far as possible. Its errors are kept apart and
      // ignored, because `from` is the answer either way.
      for (const auto& back : moved) {
        std::error_code ignored;
        fs::rename(to / back, from / back, ignored);
      }
      return from;
    }
    moved.push_back(n);
  }
  return to;
}

void handlers(FeatureSink& sink, std::shared_ptr<choice::Choice> choice, Settings settings) {
  // The handlers below capture this pointer by value, so the state lives as long as any of them
  // does.
  auto state = std::make_shared<State>();
  state->choice = std::move(choice);
  state->settings = std::move(settings);
  // The names and the project or window placement here have to agree with the list in `declared`;
  // a handler added in one place needs its entry in the other.
  sink.project_handler("reduzuv.state",
                       [state](const vok_host::ProjectHandlerCtx&, Value,
                               const vok_os::sync::CancelToken&) -> Result<Value> {
                         return model_of(*state->choice);
                       })
      .window_handler("reduzuv.use_project",
                      [state](const vok_host::WindowHandlerCtx&, Value params,
                              const vok_os::sync::CancelToken&) -> Result<Value> {
                        if (auto set = state->choice->set_project(text(params, "name")); !set)
                          return from(set.error());
                        return vok_host::answers::done();
                      })
      .window_handler("reduzuv.use_model",
                      [state](const vok_host::WindowHandlerCtx&, Value params,
                              const vok_os::sync::CancelToken&) -> Result<Value> {
                        // A refused model returns before the answer is built, so the page sees the
                        // error and not the old choice.
                        if (auto set = state->choice->set(text(params, "spec")); !set)
                          return from(set.error());
                        return model_of(*state->choice);
                      })
      .project_handler(
          "reduzuv.cancel_job",
          [state](const vok_host::ProjectHandlerCtx& ctx, Value params,
                  const vok_os::sync::CancelToken&) { return cancel_job(*state, ctx, params); })
      .project_handler(
          "reduzuv.plan",
          [state](const vok_host::ProjectHandlerCtx&, Value params,
                  const vok_os::sync::CancelToken&) { return plan_shown(*state, params); })
      .project_handler(
          "reduzuv.run",
          [state](const vok_host::ProjectHandlerCtx& ctx, Value params,
                  const vok_os::sync::CancelToken&) { return run(*state, ctx, params); })
      .window_handler("reduzuv.open",
                      [](const vok_host::WindowHandlerCtx&, Value params,
                         const vok_os::sync::CancelToken&) { return open_page(params); })
      .project_handler("reduzuv.folder",
                       [](const vok_host::ProjectHandlerCtx& ctx, Value params,
                          const vok_os::sync::CancelToken&) { return folder(ctx, params); });
}

// Describes the answer's shape for each of the eight handlers registered above, using the same
// records that build the answers, so a changed field shows up in both.
std::span<const vok_host::HandlerDeclaration> declared() {
  using Place = vok_host::HandlerDeclaration::Place;
  using H = vok_host::HandlerDeclaration;
  // Static, because the returned span only points at the array and would dangle with a local one.
  static constexpr auto kDeclared = std::to_array<H>({
      H::record("reduzuv.state", Place::project, vok_host::answers::shape<kModelChoice>),
      H::record("reduzuv.use_model", Place::window, vok_host::answers::shape<kModelChoice>),
      H::record("reduzuv.run", Place::project, vok_host::answers::shape<kJobStarted>),
      H::record("reduzuv.plan", Place::project, vok_host::answers::shape<kPlanShown>),
      H::record("reduzuv.use_project", Place::window,
                vok_host::answers::shape<vok_host::answers::kDone>),
      H::record("reduzuv.cancel_job", Place::project,
                vok_host::answers::shape<vok_host::answers::kDone>),
      H::record("reduzuv.open", Place::window, vok_host::answers::shape<vok_host::answers::kDone>),
      H::record("reduzuv.folder", Place::project, vok_host::answers::shape<kFolderChosen>),
  });
  return kDeclared;
}

}  // namespace vok_desktop::setup
