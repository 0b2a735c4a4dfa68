// Vendor sessions of the command-line models: open, open from a base, resume, the one
// correction round, discard with the programs' session files, and the session back end
// for a provider spec.
#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/accounts/lease.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/codex_model.hpp"
#include "vok_model/cli/codex_models.hpp"
#include "vok_model/cli/protocol.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/env.hpp"

namespace vok_model::cli {

namespace {

// Joins the usage of a first answer and its correction round, so the caller sees the cost of both.
// The sum counts as measured only when both parts were: 900 measured and 40 unmeasured prompt
// tokens give 940, unmeasured.
Usage sessions_added(const Usage& a, const Usage& b) {
  return Usage{a.prompt_tokens + b.prompt_tokens, a.completion_tokens + b.completion_tokens,
               a.measured && b.measured, a.cached_tokens + b.cached_tokens,
               a.cache_write_tokens + b.cache_write_tokens};
}

// Only ids of hexadecimal digits and "-", at least 8 long, name files to delete.
bool deletable_id(std::string_view id) {
  // The id becomes part of a file name, and neither "/" nor "." passes the loop below, so it
  // cannot lead to another folder. The minimum length matters to CodexModel::discard_files, which
  // matches by suffix: a very short id could fit the files of several sessions.
  if (id.size() < 8) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// Looks in a fixed order: the account's own directory, then the environment variable, then the dot
// folder under the home directory. Empty when none of them is known.
std::optional<std::filesystem::path> program_folder(
    const std::optional<accounts::ModelAccount>& account, const char* variable,
    const char* dot_name) {
  if (account) {
    auto dir = accounts::directory(*account);
    // A bound account whose directory cannot be had ends the search. Falling through to the
    // variable or the home folder would point discard at files that belong to another sign-in.
    if (!dir) return std::nullopt;
    return *dir;
  }
  if (auto set = vok_os::env::get(variable)) return std::filesystem::path(*set);
  if (auto home = vok_os::dirs::home()) return *home / dot_name;
  return std::nullopt;
}

Input delta_input(Cli kind, const session::Delta& delta) {
  Input in{render_delta_for(kind, delta), {}};
  for (const auto& m : delta.messages)
    in.pictures.insert(in.pictures.end(), m.pictures.begin(), m.pictures.end());
  return in;
}

}  // namespace

Result<session::OpenedSession> CliModel::open_session(
    std::string_view system, std::span<const ToolDef> tools, std::span<const Message> messages,
    const OnText* on_text, const vok_os::sync::CancelToken& token) const {
  return start_session(Input::of(messages), protocol(record().kind(), system, tools, true), tools,
                       on_text, token);
}

// Runs the first turn under a fresh uuid, lets the subclass settle the session's id through
// opened_vendor, and, when the model gave up although it had tools, asks once more in the same
// session.
Result<session::OpenedSession> CliModel::start_session(
    const Input& input, std::string_view instructions, std::span<const ToolDef> tools,
    const OnText* on_text, const vok_os::sync::CancelToken& token) const {
  const std::string made = vok_core::ids::random_uuid();
  auto first = VOK_TRY(exec(StartSession{made}, input, instructions, tools, on_text, token));
  // Settled before the give-up check because the correction round resumes by this id. If no id can
  // be had, the open fails even though the first turn answered.
  std::string vendor = VOK_TRY(opened_vendor(first, made));
  // Without tools there is nothing to correct, so that answer stands. The second answer's gave_up
  // is not looked at, which limits this to one extra round.
  if (!first.gave_up || tools.empty())
    return session::OpenedSession{std::move(vendor), std::move(first.completion)};
  // Only the correction prompt is sent, since the resumed session carries the conversation.
  // run_stateless has no session and must send all its messages again.
  auto second = VOK_TRY(exec(ResumeSession{vendor}, Input{std::string(correction_prompt()), {}},
                             instructions, tools, on_text, token));
  second.completion.usage = sessions_added(first.completion.usage, second.completion.usage);
  return session::OpenedSession{std::move(vendor), std::move(second.completion)};
}

Result<Completion> CliModel::resume_session(std::string_view vendor, const session::Base& base,
                                            const session::Delta& delta, const OnText* on_text,
                                            const vok_os::sync::CancelToken& token) const {
  // The instructions are rendered from the base's system text and tools, while exec below is given
  // the delta's tools.
  const std::string instructions = protocol(record().kind(), base.system, base.tools, true);
  const ResumeSession mode{std::string(vendor)};
  auto first = VOK_TRY(
      exec(mode, delta_input(record().kind(), delta), instructions, delta.tools, on_text, token));
  // A delta that names its tools decides the count, even with an empty list: with 5 base tools and
  // an empty tool_names the count is 0 and no correction is asked for. Without tool_names the
  // base's tools count.
  const std::size_t host_tools = delta.tool_names ? delta.tool_names->size() : base.tools.size();
  if (!first.gave_up || host_tools == 0) return std::move(first.completion);
  auto second = VOK_TRY(exec(mode, Input{std::string(correction_prompt()), {}}, instructions,
                             delta.tools, on_text, token));
  second.completion.usage = sessions_added(first.completion.usage, second.completion.usage);
  return std::move(second.completion);
}

Result<session::OpenedSession> CliModel::open(std::string_view system,
                                              std::span<const ToolDef> tools,
                                              std::span<const Message> messages,
                                              const CancelToken& cancel) const {
  // The plain entry points pass a null on_text and the streaming ones the address of the caller's
  // callback; otherwise both take the same path. The callback is borrowed for the length of the
  // call.
  return open_session(system, tools, messages, nullptr, cancel);
}

Result<Completion> CliModel::resume(std::string_view vendor, const session::Base& base,
                                    const session::Delta& delta, const CancelToken& cancel) const {
  return resume_session(vendor, base, delta, nullptr, cancel);
}

Result<session::OpenedSession> CliModel::open_streaming(std::string_view system,
                                                        std::span<const ToolDef> tools,
                                                        std::span<const Message> messages,
                                                        const OnText& on_text,
                                                        const CancelToken& cancel) const {
  return open_session(system, tools, messages, &on_text, cancel);
}

Result<Completion> CliModel::resume_streaming(std::string_view vendor, const session::Base& base,
                                              const session::Delta& delta, const OnText& on_text,
                                              const CancelToken& cancel) const {
  return resume_session(vendor, base, delta, &on_text, cancel);
}

Result<session::OpenedSession> CliModel::open_from(const session::Base& base,
                                                   const session::Delta& update,
                                                   std::span<const Message> messages,
                                                   const OnText* on_text,
                                                   const CancelToken& cancel) const {
  const std::string instructions = protocol(record().kind(), base.system, base.tools, true);
  // The host update comes before the transcript in one opening input. The instructions still
  // describe the base, so the new session learns what changed from this text.
  Input input{render_host_update(record().kind(), update) + render_transcript(messages), {}};
  for (const auto& m : messages)
    input.pictures.insert(input.pictures.end(), m.pictures.begin(), m.pictures.end());
  return start_session(input, instructions, update.tools, on_text, cancel);
}

Result<std::string> ClaudeModel::opened_vendor(const Exec& first, std::string made) const {
  // The program's own id wins when it reports one; otherwise the uuid handed to StartSession is
  // taken as the session's id.
  return first.session_id.value_or(std::move(made));
}

// The generated uuid is ignored here: only the id codex reports can be resumed, so a turn without
// one is an error.
Result<std::string> CodexModel::opened_vendor(const Exec& first, std::string) const {
  if (!first.session_id)
    return std::unexpected(ProviderError::api("codex", "codex reported no thread id"));
  return *first.session_id;
}

// Builds "projects/{name}/{id}.jsonl" under the program's folder, where the name is the working
// directory with each character other than an ASCII letter or digit turned into "-":
// "/home/a/my_app" becomes "-home-a-my-app".
std::optional<std::filesystem::path> ClaudeModel::claude_session_file(std::string_view id) const {
  auto folder = program_folder(record().account, "CLAUDE_CONFIG_DIR", ".claude");
  if (!folder) return std::nullopt;
  auto work = work_dir();
  if (!work) return std::nullopt;
  std::error_code ec;
  // Symbolic links are resolved first, since a linked path would give another folder name. If that
  // fails, the path is used as it stands.
  auto canonical = std::filesystem::canonical(*work, ec);
  const std::string path = vok_core::text::lossy_utf8((ec ? *work : canonical).native());
  std::string name;
  // The loop header has no increment because next_scalar moves i past the whole character; a
  // two-byte letter therefore yields one "-", not two.
  for (std::size_t i = 0; i < path.size();) {
    const char32_t c = vok_core::text::next_scalar(path, i);  // one "-" per character
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(keep ? static_cast<char>(c) : '-');
  }
  return *folder / "projects" / name / fmt::format("{}.jsonl", id);
}

std::optional<std::filesystem::path> CodexModel::codex_home() const {
  return program_folder(record().account, "CODEX_HOME", ".codex");
}

void CliModel::discard(std::string_view vendor, const CancelToken&) const {
  // Children that serve the session are stopped before its files are deleted, so they are not left
  // running on a removed session. The stops happen for any id; only the deletion depends on
  // deletable_id.
  if (auto live = idle_->live().take(vendor)) std::move(*live).stop();
  if (auto app = idle_->take_app_serving(vendor)) std::move(*app).stop();
  if (deletable_id(vendor)) discard_files(vendor);
}

void ClaudeModel::discard_files(std::string_view vendor) const {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing, and a file that is already gone
  // is no error.
  if (auto file = claude_session_file(vendor)) std::filesystem::remove(*file, ec);
}

// The folder that holds a session's file is not known from its id, so the tree under "sessions" is
// walked with an explicit stack. Matches are collected first and removed after the walk, so no
// folder changes while it is being listed.
void CodexModel::discard_files(std::string_view vendor) const {
  std::error_code ec;
  auto home = codex_home();
  if (!home) return;
  const std::string suffix = fmt::format("-{}.jsonl", vendor);
  std::vector<std::filesystem::path> found;
  std::vector<std::pair<std::filesystem::path, int>> stack = {{*home / "sessions", 0}};
  while (!stack.empty()) {
    // Copied out, not bound by reference, because pop_back destroys the element.
    auto [folder, depth] = stack.back();
    stack.pop_back();
    std::filesystem::directory_iterator it(folder, ec);
    // A missing or unreadable folder is passed over and the rest of the stack is still walked.
    if (ec) continue;
    for (const auto& entry : it) {
      std::error_code type_ec;
      // "sessions" has depth 0 and folders are pushed up to depth 3, so files as deep as
      // "sessions/a/b/c/" are seen. Linked folders are not entered, which keeps the walk inside
      // the tree and free of loops.
      if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec) && depth < 3) {
        stack.emplace_back(entry.path(), depth + 1);
        continue;
      }
      const std::string name = vok_core::text::lossy_utf8(entry.path().filename().native());
      // The suffix is tested on what follows the 8 characters of "rollout-", so the prefix's own
      // dash cannot serve as the suffix's dash. For id "abc12345", "rollout-x-abc12345.jsonl"
      // matches and "rollout-abc12345.jsonl" does not.
      if (name.starts_with("rollout-") && name.substr(8).ends_with(suffix))
        found.push_back(entry.path());
    }
  }
  for (const auto& path : found) std::filesystem::remove(path, ec);
}

Result<std::optional<std::vector<WebHit>>> CliModel::web_search(std::string_view query,
                                                                std::size_t limit,
                                                                const CancelToken& cancel) const {
  return std::optional<std::vector<WebHit>>(VOK_TRY(search_web(*this, query, limit, cancel)));
}

// Gives a null pointer for every failure, so a caller learns that there is no session back end but
// not why.
std::shared_ptr<const session::SessionBackend> session_backend(std::string_view provider,
                                                               std::string_view model) {
  // A "~" marks the spec as an account's id, to be looked up; any other spec is taken as a
  // provider name.
  if (provider.find('~') != std::string_view::npos) {
    auto found = accounts::get(provider);
    // Two cases end here: the lookup failed, or it worked and found no such account.
    if (!found || !*found) return nullptr;
    const auto kind = cli_of((*found)->provider);
    if (!kind) return nullptr;
    if (!accounts::check(**found)) return nullptr;
    // The effort must be one the account's catalog advertises (one listing when none is
    // remembered yet), so a lane never opens for a turn that would be refused.
    auto made = model_for_account(*kind, model, **found);
    if (!made) return nullptr;
    return *made;
  }
  const auto kind = cli_of(provider);
  if (!kind) return nullptr;
  auto made = try_model(*kind, model);
  if (!made) return nullptr;
  return *made;
}

}  // namespace vok_model::cli
