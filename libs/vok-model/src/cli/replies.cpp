// Parsers of the command-line agents' outputs.
#include "vok_model/cli/replies.hpp"

#include <fmt/format.h>

#include "cli/json_member.hpp"
#include "cli/programs.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/cli/failures.hpp"

namespace vok_model::cli {

namespace {

using Json = nlohmann::ordered_json;

// A missing key reaches json_count as a null pointer, so that helper has to accept one;
// parse_claude_result relies on this when there is no usage object.
std::uint32_t reply_count(const Json& object, std::string_view key) {
  return detail::json_count(detail::json_member(object, key));
}

}  // namespace

// Claude prints one JSON value for the whole run, so the complete output is parsed at once; codex
// prints one event per line.
ParseResult parse_claude(std::string_view output) {
  auto value = vok_core::json::parse(vok_core::text::trim_white_space(output));
  if (!value) return std::unexpected(fmt::format("unexpected output: {}", clip(output)));
  return parse_claude_result(*value);
}

ParseResult parse_claude_result(const Json& result) {
  // The type is checked before get<bool>, which throws on another type. An is_error that is absent
  // or not a boolean counts as no error.
  if (const Json* is_error = detail::json_member(result, "is_error");
      is_error && is_error->is_boolean() && is_error->get<bool>()) {
    const auto text = detail::json_text(detail::json_member(result, "result"));
    const auto subtype = detail::json_text(detail::json_member(result, "subtype"));
    // Blank error text would tell the person nothing, so the subtype is used instead:
    // "error_max_turns" gives "the CLI reported an error (error_max_turns)".
    if (!text || vok_core::text::trim_white_space(*text).empty())
      return std::unexpected(subtype ? fmt::format("the CLI reported an error ({})", *subtype)
                                     : std::string("the CLI reported an error"));
    return std::unexpected(*text);
  }
  Parsed parsed;
  // The structured object is preferred. Without one, the result text must itself be JSON; that
  // fallback accepts any JSON value, so callers cannot assume an object.
  if (const Json* structured = detail::json_member(result, "structured_output");
      structured && structured->is_object()) {
    parsed.reply = *structured;
  } else {
    const auto text = detail::json_text(detail::json_member(result, "result"));
    std::optional<Json> read;
    if (text)
      if (auto v = vok_core::json::parse(*text)) read = std::move(*v);
    if (!read)
      return std::unexpected(fmt::format("reply was not structured: {}", clip(text.value_or(""))));
    parsed.reply = std::move(*read);
  }
  // Gives the reference u something to bind to when usage is absent or not an object, so the count
  // lines need no branch.
  static const Json kNone = Json::object();
  const Json* usage = detail::json_member(result, "usage");
  const Json& u = usage && usage->is_object() ? *usage : kNone;
  const auto input = reply_count(u, "input_tokens");
  const auto cache_read = reply_count(u, "cache_read_input_tokens");
  const auto cache_write = reply_count(u, "cache_creation_input_tokens");
  // Claude reports cached input apart from input_tokens, so the three are added: 10 new, 200 read
  // and 30 written make 240 prompt tokens, of which cached_tokens shows 200.
  parsed.usage.prompt_tokens = input + cache_read + cache_write;
  parsed.usage.completion_tokens = reply_count(u, "output_tokens");
  parsed.usage.cached_tokens = cache_read;
  parsed.usage.cache_write_tokens = cache_write;
  parsed.usage.measured = true;
  parsed.session_id = detail::json_text(detail::json_member(result, "session_id"));
  return parsed;
}

// Reads the events in order and keeps only the latest thread, message, error and usage. The
// outcome is decided after the last line, because an error event may still be followed by a reply.
ParseResult parse_codex(std::string_view output) {
  std::optional<std::string> thread;
  std::optional<std::string> message;
  std::optional<std::string> last_error;
  Usage usage;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // The last line may lack its newline: feed is then npos, line took everything and an empty
    // rest ends the loop.
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto event = vok_core::json::parse(line);
    // Lines that are not JSON, blank ones included, are skipped, so stray output between events
    // does not spoil the reply.
    if (!event) continue;
    const auto type = detail::json_text(detail::json_member(*event, "type"));
    if (!type) continue;
    if (*type == "thread.started") {
      thread = detail::json_text(detail::json_member(*event, "thread_id"));
    } else if (*type == "item.completed") {
      const Json* item = detail::json_member(*event, "item");
      // Each finished agent message replaces the one before, so the last one becomes the reply. An
      // item without a type compares unequal and is passed over.
      if (item && detail::json_text(detail::json_member(*item, "type")) == "agent_message")
        message = detail::json_text(detail::json_member(*item, "text"));
    } else if (*type == "turn.completed") {
      if (const Json* u = detail::json_member(*event, "usage"); u && u->is_object()) {
        // Here input_tokens already includes the cached part, so nothing is added, unlike in
        // parse_claude_result. A later turn.completed replaces these figures; they are not summed.
        usage.prompt_tokens = reply_count(*u, "input_tokens");
        usage.completion_tokens =
            reply_count(*u, "output_tokens") + reply_count(*u, "reasoning_output_tokens");
        usage.cached_tokens = reply_count(*u, "cached_input_tokens");
        usage.cache_write_tokens = 0;
        usage.measured = true;
      }
    } else if (*type == "error") {
      last_error = detail::json_text(detail::json_member(*event, "message"));
    } else if (*type == "turn.failed") {
      const Json* error = detail::json_member(*event, "error");
      // A failure without details clears an earlier error, and the result then falls back to the
      // "no reply" text with the clipped output.
      last_error = error ? detail::json_text(detail::json_member(*error, "message")) : std::nullopt;
    }
  }
  // A message outranks any error: last_error is reported only when no agent message arrived.
  if (!message) {
    if (last_error) return std::unexpected(*last_error);
    return std::unexpected(fmt::format("no reply: {}", clip(output)));
  }
  // The message is text inside an event, so the reply in it needs a second parse. The
  // --output-schema flag is what makes codex write that text as JSON.
  auto reply = vok_core::json::parse(vok_core::text::trim_white_space(*message));
  if (!reply) return std::unexpected(fmt::format("reply was not structured: {}", clip(*message)));
  return Parsed{std::move(thread), std::move(*reply), usage};
}

SignIn parse_status(Cli cli, bool succeeded, std::string_view output) {
  return program_of(cli).read_status(succeeded, output);
}

// The exit result is ignored because the JSON alone decides: unreadable output, or a loggedIn that
// is not the boolean true, means signed out.
SignIn ClaudeProgram::read_status(bool, std::string_view output) const {
  const SignIn out_signed_out{false, "not signed in"};
  auto value = vok_core::json::parse(vok_core::text::trim_white_space(output));
  if (!value) return out_signed_out;
  const Json* logged = detail::json_member(*value, "loggedIn");
  if (!logged || !logged->is_boolean() || !logged->get<bool>()) return out_signed_out;
  return SignIn{true,
                detail::json_text(detail::json_member(*value, "authMethod")).value_or("signed in")};
}

SignIn CodexProgram::read_status(bool succeeded, std::string_view output) const {
  const SignIn out_signed_out{false, "not signed in"};
  // Stays empty when the output has only blank lines, and the "logged in" test below then fails.
  // Otherwise only the first non-blank line counts.
  std::string_view line;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view one = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (one.ends_with('\r')) one.remove_suffix(1);
    one = vok_core::text::trim_white_space(one);
    if (!one.empty()) {
      line = one;
      break;
    }
  }
  // Lower case is used for the comparison only. line keeps its letters, so the detail cut from it
  // below reads as the program wrote it.
  if (!succeeded || !vok_core::text::ascii_lower(line).starts_with("logged in"))
    return out_signed_out;
  const auto using_at = line.find(" using ");
  if (using_at == std::string_view::npos) return SignIn{true, "signed in"};
  // 7 is the length of " using ", both blanks included. "Logged in using ChatGPT" has it at 9, so
  // the detail starts at 16 and reads "ChatGPT".
  std::string_view detail = line.substr(using_at + 7);
  // A second " using " ends the detail, so "an API key using x" is shortened to "an API key".
  if (const auto next = detail.find(" using "); next != std::string_view::npos)
    detail = detail.substr(0, next);
  return SignIn{true, std::string(detail)};
}

}  // namespace vok_model::cli
