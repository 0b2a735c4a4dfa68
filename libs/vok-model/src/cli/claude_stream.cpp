// Claude turns over a long-lived stream process, parked between the turns of a session.
#include "cli/claude_stream.hpp"

#include <fmt/format.h>

#include "anthropic/wire.hpp"
#include "cli/json_member.hpp"
#include "cli/reply_completion.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/failures.hpp"
#include "vok_model/usage/subscription_usage.hpp"

namespace vok_model::cli {

namespace {

using Json = nlohmann::ordered_json;
using detail::json_member;

// How long the last words of a child that ended may take to arrive on its standard error.
constexpr std::chrono::milliseconds kSettle{2000};

// Accepts a non-negative integer whichever way the parser stored it. 3 gives 3, while -1, 3.0 and
// "3" give nullopt.
std::optional<std::uint64_t> stream_index(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::vector<std::string> claude_stream_args(const SessionMode& mode, std::string_view model,
                                            const std::optional<std::string>& effort,
                                            std::optional<std::string_view> system,
                                            std::string_view schema) {
  std::vector<std::string> args = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--include-partial-messages",
                                   "--verbose",
                                   "--tools",
                                   "",
                                   "--strict-mcp-config",
                                   "--setting-sources",
                                   ""};
  // The three modes differ only in their session flags: an ephemeral turn keeps no session, a new
  // one starts under the caller's id, and a resumed one names the id to continue.
  if (std::holds_alternative<Ephemeral>(mode)) args.emplace_back("--no-session-persistence");
  if (const auto* start = std::get_if<StartSession>(&mode)) {
    args.emplace_back("--session-id");
    args.push_back(start->id);
  }
  if (const auto* resume = std::get_if<ResumeSession>(&mode)) {
    args.emplace_back("--resume");
    args.push_back(resume->id);
  }
  args.emplace_back("--model");
  args.emplace_back(model);
  if (effort) {
    args.emplace_back("--effort");
    args.push_back(*effort);
  }
  if (system) {
    args.emplace_back("--system-prompt");
    args.emplace_back(*system);
  }
  args.emplace_back("--json-schema");
  args.emplace_back(schema);
  return args;
}

std::string claude_user_message(const Input& input) {
  Json content;
  // Without pictures the content is a plain string; with them it becomes an array holding the text
  // block first and then one block for each picture, in order.
  if (input.pictures.empty()) {
    content = input.text;
  } else {
    content = Json::array();
    content.push_back(Json{{"type", "text"}, {"text", input.text}});
    for (const auto& p : input.pictures) content.push_back(anthropic::image_block(p));
  }
  Json message = Json::object();
  message["type"] = "user";
  message["message"] = Json{{"role", "user"}, {"content", std::move(content)}};
  return vok_core::json::dump(message);
}

// With "Hel" streamed and "Hello" as the text, this gives "lo". Equal texts give nullopt, and so
// does "Hex", because what was already shown cannot be taken back. The result points into `text`,
// which must outlive it.
std::optional<std::string_view> unstreamed_rest(std::string_view streamed, std::string_view text) {
  if (streamed.size() >= text.size() || !text.starts_with(streamed)) return std::nullopt;
  return text.substr(streamed.size());
}

// Follows the events of one reply. The answer arrives as the JSON input of a StructuredOutput tool
// call, cut into fragments; the start event opens that block, and the deltas with the same index
// feed the extractor of its "text" member.
void ClaudeReply::feed(const Json& event, const OnText* on_text) {
  const auto type = detail::json_text(json_member(event, "type"));
  if (type == "content_block_start") {
    const Json* block = json_member(event, "content_block");
    if (!block || detail::json_text(json_member(*block, "type")) != "tool_use") return;
    if (detail::json_text(json_member(*block, "name")) == "StructuredOutput") {
      index = stream_index(json_member(event, "index"));
      // A new block gets a new extractor, since its JSON starts from the beginning.
      text_field.emplace("text");
    } else {
      // Another tool was called. From here on no text is streamed, and claude_turn uses the flag
      // to decide whether the turn gave up.
      host_tool = true;
    }
    return;
  }
  if (type != "content_block_delta") return;
  const Json* delta = json_member(event, "delta");
  if (!delta || detail::json_text(json_member(*delta, "type")) != "input_json_delta") return;
  // Blocks can follow one another in a message, so fragments of any block but the noted one are
  // skipped.
  if (stream_index(json_member(event, "index")) != index) return;
  if (host_tool || !on_text || !*on_text || !text_field) return;
  const std::string fresh =
      text_field->push(detail::json_text(json_member(*delta, "partial_json")).value_or(""));
  // A fragment may hold only keys, punctuation or half an escape, and then there is nothing to
  // show yet.
  if (fresh.empty()) return;
  (*on_text)(fresh);
  // Keeps exactly what on_text was given, so that unstreamed_rest can work out what is still to be
  // sent at the end.
  streamed += fresh;
}

// Taking the child removes it from the idle store, so the caller owns it and must either put it
// back or stop it. One that ended while parked is stopped and reported as none, which makes
// claude_turn start a new child with --resume.
std::optional<LiveProcess> ClaudeModel::take_live(std::string_view session) const {
  auto taken = idle()->live().take(session);
  if (!taken) return std::nullopt;
  if (taken->exited()) {
    std::move(*taken).stop();  // reaped; a new child resumes the session
    return std::nullopt;
  }
  return taken;
}

// Runs one turn: takes the session's parked child or starts one, sends the message, then reads
// lines until a result arrives. Failures once a child exists stop it, so only a child that
// completed its turn is parked again.
Result<Exec> ClaudeModel::claude_turn(const SessionMode& mode, const Input& input,
                                      std::string_view protocol_text, const OnText* on_text,
                                      const vok_os::sync::CancelToken& token) const {
  std::optional<LiveProcess> child;
  if (const auto* resume = std::get_if<ResumeSession>(&mode)) child = take_live(resume->id);
  if (!child) {
    const auto exe = VOK_TRY(record().program());
    auto cmd = VOK_TRY(record().command(exe));
    // Model, effort, system prompt and schema are fixed when the process starts; a child taken
    // from the idle store keeps those it was started with.
    cmd.args(claude_stream_args(mode, record().model, record().effort, protocol_text,
                                vok_core::json::dump(reply::ReplyShape::open().schema)));
    cmd.current_dir(VOK_TRY(work_dir()));
    auto spawned = LiveProcess::spawn(std::move(cmd));
    if (!spawned)
      return std::unexpected(ProviderError::api(
          "claude", fmt::format("could not start: {}", spawned.error().message())));
    child.emplace(std::move(*spawned));
  }
  if (auto sent = child->send(claude_user_message(input), token); !sent) {
    // The error is built before the child is stopped, because stopped() still needs the child;
    // kSettle gives its last words time to arrive. An interrupted send means the token fired.
    auto error = sent.error().kind() == vok_os::IoErrorKind::interrupted
                     ? ProviderError::cancelled()
                     : stopped(Cli::Claude, *child, sent.error().message(), kSettle);
    std::move(*child).stop();
    return std::unexpected(std::move(error));
  }
  // One deadline for the whole turn, counted from the end of the send. Lines that arrive do not
  // extend it.
  const auto deadline = vok_os::sync::Clock::now() + kTurnLimit;
  ClaudeReply reply;
  bool rejected = false;
  std::optional<std::uint64_t> reset_at;
  for (;;) {
    const auto now = vok_os::sync::Clock::now();
    // Rounded up, so that a last fraction of a millisecond is still waited for, and never negative
    // once the deadline has passed.
    const auto left = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now)
                                     : std::chrono::milliseconds(0);
    auto line = child->next_line(left, token);
    if (!line) {
      auto error = line.error().kind() == vok_os::IoErrorKind::interrupted
                       ? ProviderError::cancelled()
                       : stopped(Cli::Claude, *child, line.error().message());
      std::move(*child).stop();
      return std::unexpected(std::move(error));
    }
    // The output ended before any result, so the turn fails even if some text was already
    // streamed.
    if (line->kind == OutputLine::Kind::end) {
      auto error = stopped(Cli::Claude, *child, "it stopped", kSettle);
      std::move(*child).stop();
      return std::unexpected(std::move(error));
    }
    if (line->kind == OutputLine::Kind::timed_out) {
      std::move(*child).stop();
      return std::unexpected(
          ProviderError::api("claude", fmt::format("no reply within {}s", kTurnLimit.count())));
    }
    auto value = vok_core::json::parse(line->text);
    // A line that is not JSON is skipped and the turn goes on.
    if (!value) continue;
    const auto type = detail::json_text(json_member(*value, "type"));
    if (type == "stream_event") {
      if (const Json* event = json_member(*value, "event")) reply.feed(*event, on_text);
    } else if (type == "rate_limit_event") {
      const Json* info = json_member(*value, "rate_limit_info");
      if (!info) continue;
      if (auto used = usage::from_claude(*info)) {
        // Usage goes to the record's own account if it names one, else to the general record.
        if (record().account)
          accounts::record_usage(*record().account, std::move(*used));
        else
          usage::record(std::move(*used));
      }
      const auto status = detail::json_text(json_member(*info, "status"));
      // Remembered rather than acted on: the turn goes on, and only a failed result uses it. A
      // status other than "allowed" counts as a rejection only with a readable reset time; a later
      // "allowed" leaves the earlier values in place.
      if (status && *status != "allowed") {
        reset_at = stream_index(json_member(*info, "resetsAt"));
        rejected = reset_at.has_value();
      }
    } else if (type == "result") {
      auto parsed = parse_claude_result(*value);
      if (!parsed) {
        std::move(*child).stop();
        // The error text is classified together with the noted rejection and reset time, so a
        // limit reported earlier in the turn can shape the error.
        return std::unexpected(classify_with(
            Cli::Claude, signed_out_hint(Cli::Claude, parsed.error()), rejected, reset_at));
      }
      // A reply that cannot be turned into a completion fails the turn, and its child is stopped
      // rather than parked.
      auto made = completion(*this, parsed->reply, parsed->usage, reply::ReplyShape::open());
      if (!made) {
        std::move(*child).stop();
        return std::unexpected(made.error());
      }
      auto done = std::move(*made);
      Exec exec;
      // The model reached for another tool and its reply asks for none of the caller's, so the
      // turn counts as given up.
      exec.gave_up = done.tool_calls.empty() && reply.host_tool;
      // Sends what streaming left out: the whole text if nothing was streamed, the tail if part
      // was, and nothing if the streamed text is no prefix of the final one. A turn that gave up
      // shows nothing more.
      if (auto rest = unstreamed_rest(reply.streamed, done.text);
          rest && !exec.gave_up && on_text && *on_text)
        (*on_text)(*rest);
      exec.session_id = parsed->session_id;
      // The id in the result is preferred; without one, the id the turn was started or resumed
      // with is used. An ephemeral turn has no such fallback.
      if (!exec.session_id) {
        if (const auto* start = std::get_if<StartSession>(&mode)) exec.session_id = start->id;
        if (const auto* resume = std::get_if<ResumeSession>(&mode)) exec.session_id = resume->id;
      }
      // Moved only now, since the steps above still read the tool calls and the text.
      exec.completion = std::move(done);
      // Parked under the id handed back to the caller, so that the next turn resuming this id
      // finds the child. An ephemeral turn, or one without an id, could not be found again, so its
      // child is stopped.
      if (!std::holds_alternative<Ephemeral>(mode) && exec.session_id)
        idle()->live().put(*exec.session_id, std::move(*child));
      else
        std::move(*child).stop();
      return exec;
    }
  }
}

}  // namespace vok_model::cli
