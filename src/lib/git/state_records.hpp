// The records of a repository's state (git.hpp) and their field tables: what `state` writes
// and the Git handlers declare as their answer. Include it from sources: it brings in the record
// codec.
#pragma once

#include <array>

#include "vok_core/json/record.hpp"
#include "vok_desktop/git/git.hpp"
#include "vok_host/answers.hpp"

namespace vok_desktop::git::records {

inline constexpr auto kFile = vok_core::json::record<File>(
    "struct File", vok_core::json::field("path", &File::path),
    vok_core::json::field("index", &File::index),
    vok_core::json::field("worktree", &File::worktree), vok_core::json::field("kind", &File::kind),
    vok_core::json::field("staged", &File::staged));

inline constexpr auto kCommit = vok_core::json::record<Commit>(
    "struct Commit", vok_core::json::field("id", &Commit::id),
    vok_core::json::field("short", &Commit::short_id),
    vok_core::json::field("subject", &Commit::subject),
    vok_core::json::field("author", &Commit::author), vok_core::json::field("time", &Commit::time));

// Each member but the kind and the remote left out where the forge's form has none.
inline constexpr auto kForge = vok_core::json::record<Forge>(
    "struct Forge", vok_core::json::field("kind", &Forge::kind),
    vok_core::json::field("cli", &Forge::cli).optional(),
    vok_core::json::field("authenticated", &Forge::authenticated).optional(),
    vok_core::json::field("remote", &Forge::remote),
    vok_core::json::field("default_branch", &Forge::default_branch).optional(),
    vok_core::json::field("pull_request", &Forge::pull_request).optional(),
    vok_core::json::field("can_create", &Forge::can_create).optional());

// Outside a repository only "available" is written.
inline constexpr auto kState = vok_host::answers::record<State>(
    vok_core::json::field("available", &State::available),
    vok_core::json::field("root", &State::root).optional(),
    vok_core::json::field("branch", &State::branch).optional(),
    vok_core::json::field("detached", &State::detached).optional(),
    vok_core::json::field("upstream", &State::upstream).optional(),
    vok_core::json::field("ahead", &State::ahead).optional(),
    vok_core::json::field("behind", &State::behind).optional(),
    vok_core::json::field("clean", &State::clean).optional(),
    vok_core::json::field("conflicted", &State::conflicted).optional(),
    vok_core::json::field("files", &State::files).optional(),
    vok_core::json::field("commits", &State::commits).optional(),
    vok_core::json::field("forge", &State::forge).optional());

// The state as the page reads it: its files, commits and forge as the records above, and a pull
// request as GitHub's program prints it.
inline constexpr auto kStatePageTypes = std::to_array<vok_host::answers::PageType>({
    {.member = "files", .type = "GitFile[]"},
    {.member = "commits", .type = "GitCommit[]"},
    {.member = "forge", .type = "GitForge"},
});
inline constexpr auto kForgePageTypes = std::to_array<vok_host::answers::PageType>({
    {.member = "pull_request", .type = "PullRequest"},
});

}  // namespace vok_desktop::git::records
