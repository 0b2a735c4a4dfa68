// The Changes panel's six project handlers over the Git layer: "reduzuv.git_state",
// "reduzuv.git_diff" {"path", "staged"}, "reduzuv.git_commit" {"message", "paths"},
// "reduzuv.git_pull", "reduzuv.git_push" and "reduzuv.pr_create". Each works in the project's
// folder, checks the action's preconditions on a fresh state (the first that fails is the
// answer, and no command runs), runs it and answers the state after it. The four that change
// the repository wait for one lock shared by all projects, held until their answer is built.
//
// Refusals: "{key} is required", "invalid path", "the file changed since the view was
// refreshed", "the commit message must be one line", "choose at least one file", "too many
// files selected" (more than 500), "this project is not a Git repository", "resolve conflicts
// before committing" / "before pushing", "switch to a branch first", "pull needs a clean
// worktree", "push local commits before pulling", "set an upstream before pulling" / "before
// pushing", "push this branch before creating a pull request", "push this branch and set its
// upstream first", "this remote does not support pull requests yet", "sign in with GitHub CLI
// first", "this branch already has a pull request", "the repository has no default branch".
#pragma once

#include <filesystem>

#include "vok_core/json/value_fwd.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/feature_sink.hpp"
#include "vok_host/handlers.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::git {

// Registers the six handlers.
void handlers(FeatureSink& sink);
// The answers of the six handlers, declared for the page's wire types: the diff's record, and
// the repository's state; and the records the page reads inside the state (a changed file, a
// commit, the forge).
std::span<const vok_host::HandlerDeclaration> declared();
std::span<const vok_host::rows::PageRecord> page_records();

// What each handler does in a project folder (the handlers add the write lock and find the
// folder). The commit marks the untracked paths with intent to add first and takes that back
// when the commit fails.
DesktopResult<vok_core::json::Value> diff(const std::filesystem::path& folder,
                                          const vok_core::json::Value& args,
                                          const vok_os::sync::CancelToken& cancel);
DesktopResult<vok_core::json::Value> commit(const std::filesystem::path& folder,
                                            const vok_core::json::Value& args,
                                            const vok_os::sync::CancelToken& cancel);
DesktopResult<vok_core::json::Value> pull(const std::filesystem::path& folder,
                                          const vok_os::sync::CancelToken& cancel);
DesktopResult<vok_core::json::Value> push(const std::filesystem::path& folder,
                                          const vok_os::sync::CancelToken& cancel);
DesktopResult<vok_core::json::Value> pr_create(const std::filesystem::path& folder,
                                               const vok_os::sync::CancelToken& cancel);

}  // namespace vok_desktop::git
