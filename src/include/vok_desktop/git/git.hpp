// The Git layer under the Changes panel: `git` and `gh` (the GitHub command-line program) run
// as child processes, and the state of the repository that holds a project folder gathered
// into one JSON object. Nothing is stored: every call asks git again.
//
// Running (`run`): the program found through PATH, in the given folder, in a process group of
// its own, standard input the null device, with "GIT_PAGER=cat" and "GIT_TERMINAL_PROMPT=0"
// added to the environment (so no git command waits for a password that nobody can type), and
// "GIT_LITERAL_PATHSPECS=1" (a path given is the file of that name, never a pathspec pattern);
// commands that only read run nothing the repository's config names: they get
// "-c core.fsmonitor=false -c diff.external= -c log.showSignature=false" (submodules read
// for their commits only), every filter and diff-driver command the config holds cleared
// (read first by `git config`, within the command's time limit), and "GIT_OPTIONAL_LOCKS=0".
// `gh` gets "GH_PROMPT_DISABLED=1" and "PAGER=cat" instead. Failures, one text each: "Git took
// too long" (the time limit, counted from the call, passed; the group is killed), the system's
// text when it cannot start, the last line of standard error of a failed run ("Git stopped
// with an error" when it wrote none), "the Git result is too large to show" for more than
// 512 KiB of output of a run that succeeded (a failed exit is told first); the same with
// "GitHub" for `gh`. A push or pull that git refuses for want of credentials
// fails with git's own last line, as every other failure does.
//
// State (`state`): {"available": false} outside a repository (or when git cannot run);
// otherwise {"available", "root", "branch", "detached", "upstream", "ahead", "behind", "clean",
// "conflicted", "files": [{"path", "index", "worktree", "kind", "staged"}], "commits": [{"id",
// "short", "subject", "author", "time"}] (at most 12), "forge"}, the forge being
// {"kind": "unsupported", "remote"} off GitHub, {"kind": "github", "cli", "authenticated":
// false, "remote"} without a signed-in `gh`, else with "default_branch", "pull_request" (what
// `gh pr view` prints, or null) and "can_create". Only a failing status command fails it.
//
// Thread safety: stateless; calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_desktop/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::git {

// GitHub's public host, recognised in the origin address and asked with "--hostname".
inline constexpr std::string_view kGitHubHost = "github.com";
// The most output a command may give (bytes): more is refused, not cut.
inline constexpr std::size_t kMostOutput = 524288;

enum class Program : std::uint8_t { git, gh };

struct Run {
  Program program = Program::git;
  std::filesystem::path folder;
  std::vector<std::string> args;
  std::chrono::milliseconds limit{10'000};
  bool read_only = true;
};

// Standard output of a successful run, untrimmed.
DesktopResult<std::string> run(const Run& run, const vok_os::sync::CancelToken& cancel);

// The shorthands: read-only git, changing git, gh.
DesktopResult<std::string> git(const std::filesystem::path& folder, std::vector<std::string> args,
                               std::chrono::milliseconds limit,
                               const vok_os::sync::CancelToken& cancel);
DesktopResult<std::string> git_write(const std::filesystem::path& folder,
                                     std::vector<std::string> args, std::chrono::milliseconds limit,
                                     const vok_os::sync::CancelToken& cancel);
DesktopResult<std::string> gh(const std::filesystem::path& folder, std::vector<std::string> args,
                              std::chrono::milliseconds limit,
                              const vok_os::sync::CancelToken& cancel);

// The state's records (their tables are the Git layer's, src/lib/git/state_records.hpp): a
// changed file, a commit, the forge and the whole.
struct File {
  std::string path;
  std::string index;     // the status letter of the index
  std::string worktree;  // the status letter of the worktree
  std::string kind;      // "conflict", "modified", "untracked", "added", "renamed", "deleted"
  bool staged = false;
};
VOK_JSON_CODEC(File);
struct Commit {
  std::string id;
  std::string short_id;  // the JSON member "short"
  std::string subject;
  std::string author;
  std::string time;  // as git writes it, ISO 8601
};
VOK_JSON_CODEC(Commit);
struct Forge {
  std::string kind;  // "unsupported" or "github"
  std::optional<bool> cli{};
  std::optional<bool> authenticated{};
  std::string remote;
  std::optional<std::string> default_branch{};
  std::optional<vok_core::json::BoxedValue> pull_request{};  // gh's JSON, or null
  std::optional<bool> can_create{};
};
VOK_JSON_CODEC(Forge);
struct State {
  bool available = false;
  std::optional<std::string> root{};
  std::optional<std::string> branch{};
  std::optional<bool> detached{};
  std::optional<std::string> upstream{};
  std::optional<std::uint64_t> ahead{};
  std::optional<std::uint64_t> behind{};
  std::optional<bool> clean{};
  std::optional<bool> conflicted{};
  std::optional<std::vector<File>> files{};
  std::optional<std::vector<Commit>> commits{};
  std::optional<Forge> forge{};
};

DesktopResult<vok_core::json::Value> state(const std::filesystem::path& folder,
                                           const vok_os::sync::CancelToken& cancel);

// The pieces of the state, for tests. The branch header of "status --porcelain=v1 --branch"
// (its first record) and the change records after it.
struct Branch {
  std::string branch;
  bool detached = false;
  std::string upstream;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
};
Branch branch_header(std::string_view record);
// The file entries of the NUL-separated change records; `conflicted` tells whether one is
// unmerged.
vok_core::json::Value changes(const std::vector<std::string_view>& records, bool& conflicted);
// The number right after the first `marker` in `text`; 0 without one or beyond 64 bits.
std::uint64_t count_marker(std::string_view text, std::string_view marker);

}  // namespace vok_desktop::git
