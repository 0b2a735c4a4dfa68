// The repository's state (see git.hpp).
#include <future>

#include <fmt/format.h>

#include "state_records.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_desktop/git/git.hpp"

namespace vok_desktop::git {

using vok_core::json::Value;

namespace {

// Reads a repository by running git and gh and turning their output into one State record. `state`
// finds the top folder, asks for the log, the origin and the status side by side, then splits the
// status at its NULs: the first record becomes the Branch, the others become the files. That
// Branch and the origin's address then go to `forge`, which asks gh about the sign-in, the default
// branch and the pull request. The parsers work on views into a command's output, so that string
// must outlive the records.
constexpr auto kShort = std::chrono::seconds(5);
constexpr auto kLonger = std::chrono::seconds(10);

// Empty pieces are kept: empty text gives one empty piece and a trailing separator an empty last
// one, so the callers skip short records themselves. The pieces are views into `text`.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  while (true) {
    const auto next = text.find(at);
    out.push_back(text.substr(0, next));
    if (next == std::string_view::npos) break;
    text.remove_prefix(next + 1);
  }
  return out;
}

std::string trimmed(std::string_view s) {
  return std::string(vok_core::text::trim_white_space(s));
}

// What the kinds of a change record are, by its two status letters.
struct Kind {
  std::string_view name;
  bool conflict = false;
};
// Conflicts are tested before the single letters, which would match them too: "UD" would read as
// deleted and "AA" as added. After that the order decides, so "RM" is renamed and "AD" is deleted.
Kind kind_of(char x, char y) {
  auto in = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  if (x == '?') return {"untracked"};
  if ((x == 'A' && in(y, "AU")) || (x == 'D' && in(y, "DU")) || (x == 'U' && in(y, "ADU")))
    return {"conflict", true};
  if (x == 'R' || y == 'R') return {"renamed"};
  if (x == 'D' || y == 'D') return {"deleted"};
  if (x == 'A') return {"added"};
  return {"modified"};
}

std::vector<Commit> commits_of(std::string_view log) {
  std::vector<Commit> out;
  for (std::string_view line : split(log, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = split(line, '\x1f');
    // The empty piece after a final newline has one field and is dropped here, as is a commit
    // whose subject itself holds the separator.
    if (fields.size() != 5) continue;
    out.push_back({.id = std::string(fields[0]),
                   .short_id = std::string(fields[1]),
                   .subject = std::string(fields[2]),
                   .author = std::string(fields[3]),
                   .time = std::string(fields[4])});
  }
  return out;
}

Forge forge(const std::filesystem::path& root, const std::string& remote, const Branch& branch,
            const vok_os::sync::CancelToken& cancel) {
  if (remote.find(kGitHubHost) == std::string::npos)
    return Forge{.kind = "unsupported", .remote = remote};
  auto signed_in =
      gh(root, {"auth", "status", "--hostname", std::string(kGitHubHost)}, kShort, cancel);
  if (!signed_in) {
    // Any failure counts as not signed in; only a message with "no such file", in any letter case,
    // also turns `cli` off.
    const std::string why = vok_core::text::to_lower(signed_in.error().message());
    return Forge{.kind = "github",
                 .cli = why.find("no such file") == std::string::npos,
                 .authenticated = false,
                 .remote = remote};
  }
  // The task borrows this function's arguments by reference. The `get` below, or the future's
  // destructor on an early exit, waits for it before they go away.
  auto default_branch = std::async(std::launch::async, [&] {
    return gh(root,
              {"repo", "view", "--json", "defaultBranchRef", "--jq", ".defaultBranchRef.name"},
              kLonger, cancel);
  });
  auto pull_request = gh(root,
                         {"pr", "view", branch.branch, "--json",
                          "number,title,state,url,headRefName,baseRefName,isDraft"},
                         kLonger, cancel);
  const std::string base = trimmed(default_branch.get().value_or(std::string()));
  // Stays null when the pull request call fails or its output does not parse.
  Value pr = nullptr;
  if (pull_request)
    if (auto parsed = vok_core::json::parse(*pull_request)) pr = std::move(*parsed);
  // The branch must be fully pushed: "fix" tracking "origin/fix" with base "main" and 0 ahead
  // qualifies, while 1 commit ahead, no upstream, or being on "main" itself does not.
  const bool can_create = pr.is_null() && !branch.branch.empty() && branch.branch != base &&
                          !branch.upstream.empty() && branch.ahead == 0;
  return Forge{.kind = "github",
               .cli = true,
               .authenticated = true,
               .remote = remote,
               .default_branch = base,
               .pull_request = vok_core::json::BoxedValue(std::move(pr)),
               .can_create = can_create};
}

// The file entries of the change records, as `changes` writes them.
std::vector<File> files_of(const std::vector<std::string_view>& records, bool& conflicted) {
  std::vector<File> files;
  conflicted = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view r = records[i];
    // Drops the empty piece after the last NUL. A record is two status letters, a space and the
    // path, so the path starts at index 3.
    if (r.size() < 3) continue;
    const char x = r[0], y = r[1];
    const Kind kind = kind_of(x, y);
    conflicted = conflicted || kind.conflict;
    files.push_back({.path = std::string(r.substr(3)),
                     .index = std::string(1, x),
                     .worktree = std::string(1, y),
                     .kind = std::string(kind.name),
                     .staged = x != ' ' && x != '?'});
    // A rename or copy is followed by the record of its source: not a change of its own.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;
  }
  return files;
}

}  // namespace

// The digits must follow the marker directly: "ahead " in "[ahead 12, behind 3]" gives 12. An
// absent marker, a missing number and one too large for 64 bits all give 0.
std::uint64_t count_marker(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  bool any = false;
  for (std::size_t i = at + marker.size(); i < text.size() && text[i] >= '0' && text[i] <= '9';
       ++i) {
    any = true;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return any ? n : 0;
}

// "## main...origin/main [ahead 1, behind 2]" gives branch "main", upstream "origin/main", 1 ahead
// and 2 behind. Without the three dots there is no tracking part, so the upstream stays empty and
// both counts are 0.
Branch branch_header(std::string_view record) {
  std::string_view header = record.size() >= 3 && record.starts_with("## ") ? record.substr(3) : "";
  const auto dots = header.find("...");
  std::string_view branch_part = header.substr(0, dots);
  const std::string_view tracking =
      dots == std::string_view::npos ? std::string_view() : header.substr(dots + 3);
  Branch b;
  b.detached = branch_part.size() >= 4 && branch_part.starts_with("HEAD");
  // Before the first commit git puts these 18 characters in front of the branch name.
  if (branch_part.size() >= 18 && branch_part.starts_with("No commits yet on "))
    branch_part.remove_prefix(18);
  b.branch = trimmed(branch_part);
  const auto words = vok_core::text::split_white_space(tracking);
  if (!words.empty()) b.upstream = std::string(words[0]);
  b.ahead = count_marker(tracking, "ahead ");
  b.behind = count_marker(tracking, "behind ");
  return b;
}

VOK_JSON_CODEC_FROM(File, records::kFile)
VOK_JSON_CODEC_FROM(Commit, records::kCommit)
VOK_JSON_CODEC_FROM(Forge, records::kForge)

Value changes(const std::vector<std::string_view>& records, bool& conflicted) {
  return vok_host::answers::list_of(records::kFile, files_of(records, conflicted));
}

DesktopResult<Value> state(const std::filesystem::path& folder,
                           const vok_os::sync::CancelToken& cancel) {
  auto top = git(folder, {"rev-parse", "--show-toplevel"}, kShort, cancel);
  // A failed lookup is an answer, not an error: the caller gets a default State.
  if (!top) return vok_host::answers::of(records::kState, State{});
  const std::string root = trimmed(*top);
  // The log and the origin's address are asked beside the status: the person waits for the
  // slowest of the three, not for their sum.
  auto log_asked = std::async(std::launch::async, [&] {
    // The %x1f separators and the five fields, in this order, are what `commits_of` expects;
    // change both together.
    return git(root, {"log", "-n", "12", "--format=%H%x1f%h%x1f%s%x1f%an%x1f%aI"}, kLonger, cancel);
  });
  auto remote_asked = std::async(std::launch::async, [&] {
    return git(root, {"remote", "get-url", "origin"}, kShort, cancel);
  });
  auto status_read =
      git(root, {"status", "--porcelain=v1", "--branch", "-z", "--untracked-files=all"}, kLonger,
          cancel);
  auto log = log_asked.get();
  auto remote = remote_asked.get();
  // Only a failed status fails the whole call. A failed log gives no commits, and a failed origin
  // lookup gives an empty address.
  const std::string status = VOK_TRY(std::move(status_read));
  const auto records = split(status, '\0');
  const Branch branch = branch_header(records.empty() ? std::string_view() : records[0]);
  bool conflicted = false;
  std::vector<File> files = files_of(
      std::vector<std::string_view>(records.begin() + (records.empty() ? 0 : 1), records.end()),
      conflicted);
  // Taken before `files` is moved into the State below.
  const bool clean = files.empty();
  return vok_host::answers::of(
      records::kState,
      State{.available = true,
            .root = root,
            .branch = branch.branch,
            .detached = branch.detached,
            .upstream = branch.upstream,
            .ahead = branch.ahead,
            .behind = branch.behind,
            .clean = clean,
            .conflicted = conflicted,
            .files = std::move(files),
            .commits = log ? commits_of(*log) : std::vector<Commit>{},
            .forge = forge(root, trimmed(remote.value_or(std::string())), branch, cancel)});
}

}  // namespace vok_desktop::git
