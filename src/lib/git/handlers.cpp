// The Changes panel's handlers (see handlers.hpp).
#include "vok_desktop/git/handlers.hpp"

#include <fmt/format.h>

#include "state_records.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_desktop/git/git.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_desktop::git {

using vok_core::json::Value;

namespace {

// Upper limit on the paths one commit may name: 500 pass, 501 are refused. Duplicates and unknown
// names count too, since the length is compared before the paths are looked at.
constexpr std::size_t kMostPaths = 500;
using std::chrono::seconds;

// Shorthand for a precondition that does not hold: the text becomes the error the caller sees, so
// it is worded for the person at the panel.
DesktopResult<Value> refuse(std::string text) {
  return std::unexpected(DesktopError(std::move(text)));
}

// The text under `key`, trimmed; "{key} is required" when missing, not text or blank.
DesktopResult<std::string> text(const Value& args, std::string_view key) {
  if (args.is_object())
    if (auto it = args.find(key); it != args.end() && it->is_string()) {
      // Trimming comes before the emptiness test, so "  fix  " gives "fix" and a value of only
      // white space counts as missing.
      std::string t(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
      if (!t.empty()) return t;
    }
  return std::unexpected(DesktopError(fmt::format("{} is required", key)));
}

// The strings under "paths", in their order and untrimmed, since white space can be part of a file
// name. Entries that are not strings are dropped silently, and a missing or mistyped list comes
// back empty, which commit then refuses.
std::vector<std::string> paths(const Value& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& p : *it)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// True only for a boolean true under the key. It is not the opposite of is_false: for a missing or
// mistyped field both return false, so a check passes only when the state says so outright.
bool is_true(const Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}
// Used where the good answer is "no". If "detached" is absent, !is_false(now, "detached") holds
// and the action is refused, whereas is_true would have let it through.
bool is_false(const Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && !it->get<bool>();
}
// Unlike text(), nothing is trimmed here: a string of blanks counts as text.
bool has_text(const Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}
// Anything but an unsigned integer reads as 0, so a state without "ahead" is treated as having no
// commits to push.
std::uint64_t number(const Value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Finds the file's entry by exact path, or null. The pointer leads into `state`, so it is good
// only while that value lives unchanged.
const Value* file_entry(const Value& state, std::string_view path) {
  if (!state.is_object()) return nullptr;
  auto files = state.find("files");
  if (files == state.end() || !files->is_array()) return nullptr;
  for (const auto& f : *files)
    if (f.is_object() && f.value("path", std::string()) == path) return &f;
  return nullptr;
}

// Limits callers to files listed in the state just read, so a request cannot name some other path.
// A null byte is refused first because a program argument ends at it. After success, file_entry
// for the same state and path is not null.
DesktopResult<void> ensure_path(const Value& state, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos)
    return std::unexpected(DesktopError("invalid path"));
  if (!file_entry(state, path))
    return std::unexpected(DesktopError("the file changed since the view was refreshed"));
  return {};
}

// The folder of the handler's project.
DesktopResult<std::filesystem::path> folder_of(const vok_host::ProjectHandlerCtx& ctx) {
  auto dir = vok_runtime::workspace::workspace_dir(*ctx.engine->store(), ctx.project.id.str());
  if (!dir) return std::unexpected(DesktopError(dir.error().message()));
  return std::move(*dir);
}

// Turns this module's result into the host's, carrying over both the message and the causes of an
// error.
vok_host::Result<Value> answered(DesktopResult<Value> r) {
  if (!r) return std::unexpected(vok_host::HostError(r.error().message(), r.error().causes()));
  return std::move(*r);
}

}  // namespace

namespace {

// The answer of "reduzuv.git_diff": one file's difference, staged or in the worktree.
struct Diff {
  std::string path;
  bool staged = false;
  std::string text;
};
// Names the JSON fields of Diff once: diff() builds its answer from this record and declared()
// publishes its shape, so the two stay in step.
constexpr auto kDiff = vok_host::answers::record<Diff>(
    vok_core::json::field("path", &Diff::path), vok_core::json::field("staged", &Diff::staged),
    vok_core::json::field("text", &Diff::text));

}  // namespace

DesktopResult<Value> diff(const std::filesystem::path& folder, const Value& args,
                          const vok_os::sync::CancelToken& cancel) {
  const std::string path = VOK_TRY(text(args, "path"));
  const bool staged = is_true(args, "staged");
  // The state is read anew for each request, so the path is checked against the files as they are
  // now and not as the panel last showed them.
  const Value now = VOK_TRY(state(folder, cancel));
  VOK_TRY(ensure_path(now, path));
  // The first two options keep external diff and text conversion programs out of the run, and the
  // third keeps color codes out of the returned text.
  std::vector<std::string> command{"diff", "--no-ext-diff", "--no-textconv", "--no-color"};
  // With --cached the index is compared with the last commit; without it, the worktree with the
  // index.
  if (staged) command.emplace_back("--cached");
  // Everything after "--" is a path, so a file called "--stat" is not taken for an option.
  command.emplace_back("--");
  command.push_back(path);
  std::string out = VOK_TRY(git(folder, std::move(command), seconds(10), cancel));
  return vok_host::answers::of(kDiff, Diff{.path = path, .staged = staged, .text = std::move(out)});
}

// Each condition is checked against one fresh state before git runs, and the first that does not
// hold decides the message. Repository and branch come first, because the later answers mean
// little without them.
DesktopResult<Value> pull(const std::filesystem::path& folder,
                          const vok_os::sync::CancelToken& cancel) {
  const Value now = VOK_TRY(state(folder, cancel));
  if (!is_true(now, "available")) return refuse("this project is not a Git repository");
  if (!is_false(now, "detached")) return refuse("switch to a branch first");
  if (!is_true(now, "clean")) return refuse("pull needs a clean worktree");
  if (number(now, "ahead") > 0) return refuse("push local commits before pulling");
  if (!has_text(now, "upstream")) return refuse("set an upstream before pulling");
  // With --ff-only the branch either moves straight forward or git fails; no merge commit is made
  // when the histories have diverged.
  if (auto pulled = git_write(folder, {"pull", "--ff-only"}, seconds(120), cancel); !pulled)
    return std::unexpected(pulled.error());
  // The answer is the state read after the change, so the panel needs no second request to show
  // it.
  return state(folder, cancel);
}

// Asks less than pull: uncommitted edits are no obstacle, since a push sends only commits, but
// unresolved conflicts are. Having nothing ahead is not refused either; git then simply finds
// nothing to send.
DesktopResult<Value> push(const std::filesystem::path& folder,
                          const vok_os::sync::CancelToken& cancel) {
  const Value now = VOK_TRY(state(folder, cancel));
  if (!is_true(now, "available")) return refuse("this project is not a Git repository");
  if (!is_false(now, "detached")) return refuse("switch to a branch first");
  if (!is_false(now, "conflicted")) return refuse("resolve conflicts before pushing");
  if (!has_text(now, "upstream")) return refuse("set an upstream before pushing");
  if (auto pushed = git_write(folder, {"push"}, seconds(120), cancel); !pushed)
    return std::unexpected(pushed.error());
  return state(folder, cancel);
}

DesktopResult<Value> pr_create(const std::filesystem::path& folder,
                               const vok_os::sync::CancelToken& cancel) {
  const Value now = VOK_TRY(state(folder, cancel));
  if (!is_true(now, "available")) return refuse("this project is not a Git repository");
  if (!is_false(now, "detached")) return refuse("switch to a branch first");
  // The pull request is made from the branch on the remote, so local commits not yet pushed would
  // be left out of it.
  if (number(now, "ahead") > 0) return refuse("push this branch before creating a pull request");
  if (!has_text(now, "upstream")) return refuse("push this branch and set its upstream first");
  // The conditional yields a value of its own, and binding it to a const reference keeps it alive
  // to the end of the function. A missing "forge" becomes null and is refused by the next check.
  const Value& forge = now.contains("forge") ? now["forge"] : Value(nullptr);
  if (!forge.is_object() || forge.value("kind", std::string()) != "github")
    return refuse("this remote does not support pull requests yet");
  if (!is_true(forge, "authenticated")) return refuse("sign in with GitHub CLI first");
  // A null "pull_request" means the same as an absent one: none exists yet.
  if (forge.contains("pull_request") && !forge["pull_request"].is_null())
    return refuse("this branch already has a pull request");
  if (!has_text(forge, "default_branch")) return refuse("the repository has no default branch");
  const std::string head = now.value("branch", std::string());
  // --fill takes title and body from the commits, and naming head and base leaves gh no branch to
  // ask about.
  VOK_TRY(gh(folder,
             {"pr", "create", "--fill", "--head", head, "--base",
              forge["default_branch"].get<std::string>()},
             seconds(120), cancel));
  return state(folder, cancel);
}

namespace {

// One lock for the four handlers that change a repository, of whatever project.
using WriteLock = std::shared_ptr<vok_os::sync::Mutex<>>;

// Wraps a function that only reads. It takes no lock, so a state or diff request can run while a
// change is under way.
vok_host::ProjectHandler reading(DesktopResult<Value> (*f)(const std::filesystem::path&,
                                                           const Value&,
                                                           const vok_os::sync::CancelToken&)) {
  return [f](const vok_host::ProjectHandlerCtx& ctx, Value args,
             const vok_os::sync::CancelToken& cancel) -> vok_host::Result<Value> {
    auto folder = folder_of(ctx);
    if (!folder) return answered(std::unexpected(folder.error()));
    return answered(f(*folder, args, cancel));
  };
}

// Like reading(), but the call holds the shared lock from before the folder lookup until `f`
// returns. The checks, the git commands and the closing state read of one change are thus never
// interleaved with another change made through these handlers.
vok_host::ProjectHandler writing(WriteLock lock,
                                 DesktopResult<Value> (*f)(const std::filesystem::path&,
                                                           const Value&,
                                                           const vok_os::sync::CancelToken&)) {
  return [lock, f](const vok_host::ProjectHandlerCtx& ctx, Value args,
                   const vok_os::sync::CancelToken& cancel) -> vok_host::Result<Value> {
    // The wait for the lock ends on cancel too, so a call queued behind a long pull can still be
    // stopped.
    auto held = lock->lock(cancel);
    if (!held) return vok_host::fail("the call was stopped");
    auto folder = folder_of(ctx);
    if (!folder) return answered(std::unexpected(folder.error()));
    return answered(f(*folder, args, cancel));
  };
}

}  // namespace

DesktopResult<Value> commit(const std::filesystem::path& folder, const Value& args,
                            const vok_os::sync::CancelToken& cancel) {
  const std::string message = VOK_TRY(text(args, "message"));
  // The message is already trimmed, so "fix\n" passes as "fix" while "fix\nmore" is refused.
  if (message.find('\n') != std::string::npos || message.find('\r') != std::string::npos)
    return refuse("the commit message must be one line");
  const auto list = paths(args);
  if (list.empty()) return refuse("choose at least one file");
  if (list.size() > kMostPaths) return refuse("too many files selected");
  const Value now = VOK_TRY(state(folder, cancel));
  if (!is_true(now, "available")) return refuse("this project is not a Git repository");
  if (!is_false(now, "conflicted")) return refuse("resolve conflicts before committing");
  std::vector<std::string> untracked;
  // All paths are checked before the index is touched, so one stale name refuses the whole commit
  // with nothing changed.
  for (const auto& p : list) {
    VOK_TRY(ensure_path(now, p));
    if (file_entry(now, p)->value("kind", std::string()) == "untracked") untracked.push_back(p);
  }
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // `git commit --only` accepts only paths git knows, so new files are first entered in the index
  // without their content.
  if (!untracked.empty())
    VOK_TRY(
        git_write(folder, with({"add", "--intent-to-add", "--"}, untracked), seconds(30), cancel));
  // --only commits the listed files as they stand in the worktree and leaves out whatever else is
  // staged.
  auto committed =
      git_write(folder, with({"commit", "--only", "-m", message, "--"}, list), seconds(60), cancel);
  // A failed commit would leave the new files marked in the index, so they are taken out again: by
  // reset, or by `rm --cached` if that fails. Both leave the files on disk.
  if (!committed) {
    if (!untracked.empty() &&
        !git_write(folder, with({"reset", "--"}, untracked), seconds(15), cancel))
      // The outcome of the second way back is not read: the commit's failure is the answer.
      (void)git_write(folder, with({"rm", "--cached", "--"}, untracked), seconds(15), cancel);
    return std::unexpected(committed.error());
  }
  return state(folder, cancel);
}

void handlers(FeatureSink& sink) {
  // Each writing handler keeps its own share of this lock, so it lives on after this function
  // returns.
  auto lock = std::make_shared<vok_os::sync::Mutex<>>();
  auto read_state = [](const std::filesystem::path& folder, const Value&,
                       const vok_os::sync::CancelToken& cancel) { return state(folder, cancel); };
  auto do_pull = [](const std::filesystem::path& folder, const Value&,
                    const vok_os::sync::CancelToken& cancel) { return pull(folder, cancel); };
  auto do_push = [](const std::filesystem::path& folder, const Value&,
                    const vok_os::sync::CancelToken& cancel) { return push(folder, cancel); };
  auto do_pr = [](const std::filesystem::path& folder, const Value&,
                  const vok_os::sync::CancelToken& cancel) { return pr_create(folder, cancel); };
  // The plus sign turns a lambda without captures into the plain function pointer that reading()
  // and writing() take.
  sink.project_handler("reduzuv.git_state", reading(+read_state))
      .project_handler("reduzuv.git_diff", reading(&diff))
      .project_handler("reduzuv.git_commit", writing(lock, &commit))
      .project_handler("reduzuv.git_pull", writing(lock, +do_pull))
      .project_handler("reduzuv.git_push", writing(lock, +do_push))
      .project_handler("reduzuv.pr_create", writing(lock, +do_pr));
}

// Declares the answer shape of each name registered in handlers(); a handler added there needs its
// entry here. Everything but the diff answers with the full state, since each change ends by
// reading it.
std::span<const vok_host::HandlerDeclaration> declared() {
  using Place = vok_host::HandlerDeclaration::Place;
  using H = vok_host::HandlerDeclaration;
  constexpr auto kState = vok_host::answers::typed_shape<records::kState, records::kStatePageTypes>;
  // Static, because the returned span only points at the array.
  static constexpr auto kDeclared = std::to_array<H>({
      H::record("reduzuv.git_state", Place::project, kState),
      H::record("reduzuv.git_diff", Place::project, vok_host::answers::shape<kDiff>),
      H::record("reduzuv.git_commit", Place::project, kState),
      H::record("reduzuv.git_pull", Place::project, kState),
      H::record("reduzuv.git_push", Place::project, kState),
      H::record("reduzuv.pr_create", Place::project, kState),
  });
  return kDeclared;
}

std::span<const vok_host::rows::PageRecord> page_records() {
  static constexpr auto kRecords = std::to_array<vok_host::rows::PageRecord>({
      {"GitFile", vok_host::answers::record_shape<records::kFile>},
      {"GitCommit", vok_host::answers::record_shape<records::kCommit>},
      {"GitForge",
       vok_host::answers::typed_record_shape<records::kForge, records::kForgePageTypes>},
  });
  return kRecords;
}

}  // namespace vok_desktop::git
