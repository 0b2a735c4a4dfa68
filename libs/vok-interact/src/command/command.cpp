// The command line grammar and the JSON forms of replies and command descriptors (see
// command.hpp).
#include "vok_interact/command/command.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command_records.hpp"

namespace vok_interact::command {

namespace {

namespace json = vok_core::json;

// The tag sits beside the fields: a submit effect reads {"type": "submit", "text": "hi"}, while
// clear_view and exit carry the tag alone. The names are the JSON form, so changing one breaks
// whoever reads it.
constexpr auto kEffect = json::tagged<Effect::Kind>(
    "internally tagged enum Effect", "type",
    json::variant<Effect::Submit>(
        "submit", json::record<Effect::Submit>("struct variant Effect::Submit",
                                               json::field("text", &Effect::Submit::text))),
    json::variant<Effect::ClearView>(
        "clear_view", json::record<Effect::ClearView>("struct variant Effect::ClearView")),
    json::variant<Effect::Exit>("exit", json::record<Effect::Exit>("struct variant Effect::Exit")),
    json::variant<Effect::Open>(
        "open", json::record<Effect::Open>("struct variant Effect::Open",
                                           json::field("text", &Effect::Open::text))));

constexpr auto kCommandInfo = json::record<CommandInfo>(
    "struct CommandInfo", json::field("name", &CommandInfo::name),
    json::field("summary", &CommandInfo::summary), json::field("usage", &CommandInfo::usage),
    json::field("aliases", &CommandInfo::aliases), json::field("group", &CommandInfo::group));

}  // namespace

// Reads and writes go straight to `kind`, so the JSON shows no extra level for the wrapper.
json::Status json_write(json::Writer& w, const Effect& v) {
  return kEffect.write(w, v.kind);
}
json::Status json_read(const json::In& in, Effect& out) {
  return kEffect.read(in, out.kind);
}

VOK_JSON_CODEC_FROM(CommandInfo, kCommandInfo)
VOK_JSON_CODEC_FROM(Reply, records::kReply)

CommandInfo CommandInfo::of(const Command& command) {
  // Takes the values once, so the descriptor can be written as JSON without the command.
  return CommandInfo{.name = command.name(),
                     .summary = command.summary(),
                     .usage = command.usage(),
                     .aliases = command.aliases(),
                     .group = command.group()};
}

std::optional<Parsed> parse(std::string_view line) {
  const std::string_view rest = vok_core::text::trim_start_white_space(line);
  // "/" alone and "/ text" are not commands and give none, as does a line that does not begin with
  // a slash.
  if (rest.empty() || rest.front() != '/' || rest.size() == 1 || rest[1] == ' ')
    return std::nullopt;
  const std::string_view after = rest.substr(1);
  for (std::size_t i = 0; i < after.size();) {
    // The first white space ends the name; n is its length in bytes, so wide spaces are skipped
    // whole. "  /waiting  2 once " gives "waiting" and "2 once". The name is a view into `line`,
    // which must outlive the result.
    if (const std::size_t n = vok_core::text::white_space_at(after, i); n > 0)
      return Parsed{.name = after.substr(0, i),
                    .args = vok_core::text::trim_white_space(after.substr(i + n))};
    // Step over one UTF-8 character: its lead byte tells its length.
    const auto lead = static_cast<unsigned char>(after[i]);
    // Stepping by single bytes would test the middle of a character for white space. A lead byte
    // 0xC3 moves 2 bytes, 0xE2 moves 3.
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return Parsed{.name = after, .args = {}};
}

}  // namespace vok_interact::command
