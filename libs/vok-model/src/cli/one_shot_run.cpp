// One run of the claude or codex program for one request.
#include <fcntl.h>

#include <fmt/format.h>

#include "cli/bounded_run.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/cli/claude_model.hpp"
#include "vok_model/cli/codex_model.hpp"
#include "vok_model/cli/failures.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/command.hpp"

namespace vok_model::cli {

namespace {

// The codex reply schema of one run, removed with it.
class SchemaFile {
 public:
  // Only the path is taken here; write_schema creates the file afterwards. From construction on
  // the destructor removes whatever is at that path, including a half-written schema.
  explicit SchemaFile(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would name the same file, and the first of the two to go would remove it while the
  // other still needs it. Ownership moves through the unique_ptr instead.
  SchemaFile(const SchemaFile&) = delete;
  SchemaFile& operator=(const SchemaFile&) = delete;
  ~SchemaFile() {
    // The error_code overload reports a failure instead of throwing, which matters in a
    // destructor. The code is ignored, so a file that was never created or is already gone passes
    // quietly.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Result<std::unique_ptr<SchemaFile>> write_schema(const std::filesystem::path& dir,
                                                 std::string_view schema) {
  // The owner exists before the file does, so each early return below also removes what was
  // written so far.
  auto file = std::make_unique<SchemaFile>(
      dir / fmt::format("schema-{}.json", vok_core::ids::random_uuid()));
  // O_EXCL makes the open fail when the name is already taken instead of writing into that file,
  // and 0600 lets only the owner read or write it.
  auto opened = vok_os::fs::File::open(file->path(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return std::unexpected(io_err(opened.error()));
  if (auto wrote = opened->write_all(schema); !wrote) return std::unexpected(io_err(wrote.error()));
  // A write error can surface as late as the close, so the close is checked before the path is
  // handed to a program that will read the file.
  if (auto closed = opened->close(); !closed) return std::unexpected(io_err(closed.error()));
  return file;
}

}  // namespace

// The unnamed optional is the system text that ClaudeModel passes on as an argument; here it has
// no effect, so instructions for codex must already be in the prompt.
Result<Parsed> CodexModel::invoke(const SessionMode& mode, std::string_view prompt,
                                  std::string_view schema, std::optional<std::string_view>,
                                  bool search, const vok_os::sync::CancelToken& token) const {
  const auto exe = VOK_TRY(record().program());
  const auto dir = VOK_TRY(work_dir());
  // Kept in a local until run_once returns. The command line carries only the path, so releasing
  // the owner earlier would leave codex with no schema to open.
  const auto schema_file = VOK_TRY(write_schema(dir, schema));
  auto cmd = VOK_TRY(record().command(exe));
  // This must come before "exec" is added, so that it is read as an option of the program and not
  // of the subcommand.
  if (search) cmd.arg("--search");
  // A resumed run sets its sandbox through a -c setting and gets no -C; its directory comes from
  // current_dir in run_once. The other modes use -s and -C. A change to the sandbox has to be made
  // in both branches.
  if (const auto* resume = std::get_if<ResumeSession>(&mode)) {
    cmd.args({"exec", "resume", resume->id, "--json", "--skip-git-repo-check", "--ignore-rules",
              "--ignore-user-config", "-c", "sandbox_mode=\"read-only\""});
  } else {
    cmd.args({"exec", "--json", "--skip-git-repo-check"});
    // A StartSession adds no flag and its id is not sent: codex names the thread itself, and
    // parse_codex reads that id from the thread.started event.
    if (std::holds_alternative<Ephemeral>(mode)) cmd.arg("--ephemeral");
    cmd.args({"--ignore-rules", "--ignore-user-config", "-s", "read-only", "-C", dir.string()});
  }
  host_codex_flags(cmd, search);
  cmd.arg("--output-schema").arg(schema_file->path().string());
  // "default" is a word of this program, not a model name, so it is left out and codex chooses its
  // own model.
  if (record().model != "default") cmd.arg("-m").arg(record().model);
  if (record().effort)
    cmd.arg("-c").arg(fmt::format("model_reasoning_effort=\"{}\"", *record().effort));
  // "-" tells codex to read the prompt from standard input, which is where run_once sends it.
  cmd.arg("-");
  return run_once(std::move(cmd), dir, prompt, parse_codex, token);
}

Result<Parsed> ClaudeModel::invoke(const SessionMode& mode, std::string_view prompt,
                                   std::string_view schema, std::optional<std::string_view> system,
                                   bool search, const vok_os::sync::CancelToken& token) const {
  const auto exe = VOK_TRY(record().program());
  const auto dir = VOK_TRY(work_dir());
  auto cmd = VOK_TRY(record().command(exe));
  // An empty --tools value turns off the built-in tools, so without search the program can act
  // only through its structured reply.
  cmd.args({"-p", "--output-format", "json", "--tools", search ? "WebSearch" : ""});
  // With no MCP configuration named, the strict flag leaves no MCP servers, and the empty source
  // list keeps settings files from changing the run.
  cmd.args({"--strict-mcp-config", "--setting-sources", ""});
  // --tools only makes the search tool available; this also approves it beforehand, as nobody can
  // answer a permission question in a -p run.
  if (search) cmd.args({"--allowedTools", "WebSearch"});
  if (std::holds_alternative<Ephemeral>(mode)) cmd.arg("--no-session-persistence");
  // Unlike codex, claude accepts the session id chosen by the caller, and a later ResumeSession
  // names the session by its id.
  if (const auto* start = std::get_if<StartSession>(&mode)) cmd.arg("--session-id").arg(start->id);
  if (const auto* resume = std::get_if<ResumeSession>(&mode)) cmd.arg("--resume").arg(resume->id);
  cmd.arg("--model").arg(record().model);
  if (record().effort) cmd.arg("--effort").arg(*record().effort);
  if (system) cmd.arg("--system-prompt").arg(std::string(*system));
  cmd.arg("--json-schema").arg(std::string(schema));
  return run_once(std::move(cmd), dir, prompt, parse_claude, token);
}

Result<Parsed> CliModel::run_once(vok_os::process::Command cmd, const std::filesystem::path& dir,
                                  std::string_view prompt, ParseResult (*parse)(std::string_view),
                                  const vok_os::sync::CancelToken& token) const {
  const std::string provider(record_.agent.facts().name);
  cmd.current_dir(dir);

  // The program has the whole limit once its prompt is written; the writing itself is
  // bounded by the limit too, so a program that never reads its input cannot hold the turn.
  // Each stream is held whole for parsing, so each is capped: a program writing without end
  // would otherwise fill this program's memory.
  const detail::RunBounds bounds{.max_stdout = kMaxLineBytes,
                                 .max_stderr = kMaxLineBytes,
                                 .deadline = vok_os::sync::Clock::now() + kTurnLimit,
                                 .after_input = kTurnLimit};
  auto run = detail::run_bounded(std::move(cmd), prompt, bounds, token);
  if (!run) {
    using Kind = detail::RunFailure::Kind;
    switch (run.error().kind) {
      case Kind::start:
        return std::unexpected(ProviderError::api(
            provider, fmt::format("could not start: {}", run.error().io->message())));
      case Kind::write:
      case Kind::wait:
        return std::unexpected(io_err(*run.error().io));
      case Kind::timed_out:
        return std::unexpected(
            ProviderError::api(provider, fmt::format("no reply within {}s", kTurnLimit.count())));
      case Kind::too_large:
        return std::unexpected(ProviderError::api(
            provider, "the program's output is larger than 32 MiB; it was stopped"));
      case Kind::cancelled:
        return std::unexpected(ProviderError::cancelled());
    }
  }
  const std::string out = vok_core::text::lossy_utf8(run->out);
  auto parsed = parse(out);
  // A reply that parses is accepted whatever the exit status was; the status matters only for the
  // error text below.
  if (parsed) return std::move(*parsed);
  std::string detail = parsed.error();
  const std::string line = last_stderr_line(vok_core::text::lossy_utf8(run->err));
  // The last stderr line is added only for a failed exit, since a successful program may write
  // harmless notices there. With detail "no reply: x" and line "y" the text becomes "no reply: x
  // (y)".
  if (!line.empty() && !run->status.success()) detail = fmt::format("{} ({})", detail, line);
  return std::unexpected(classify_with(record().kind(), signed_out_hint(record().kind(), detail),
                                       false, std::nullopt));
}

}  // namespace vok_model::cli
