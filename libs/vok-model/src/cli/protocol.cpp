// The instructions and prompt texts handed to the command-line agents.
#include "vok_model/cli/protocol.hpp"

#include <array>

#include "cli/programs.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/markup.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_model::cli {

namespace {

// Added by protocol() only when continuing is set. The tags named here are those written by
// render_delta_for and append_host_update, and renaming one means changing both sides and
// kFramingTags.
constexpr std::string_view kContinuing =
    "\nThis conversation continues over several requests. Each later request carries only what "
    "is new, in <new_messages>. A <host_update> replaces the tool list or the application's "
    "instructions it names.\n";

// The last line of both a full transcript and a delta. correction_prompt repeats the sentence
// inside its own literal, so a new wording has to be made there too.
constexpr std::string_view kContinue = "Continue as the assistant with one action.\n";

// The framing's attribute values are between double quotes.
constexpr auto kAttribute = vok_core::text::MarkupPlace::quoted_attribute;

// The tag names of the framing, lower case.
constexpr std::array<std::string_view, 8> kFramingTags = {
    "system",      "user",       "assistant",    "tool_call",
    "tool_result", "transcript", "new_messages", "host_update"};

// Only A to Z change; bytes of multi-byte UTF-8 characters pass through, and the result does not
// depend on the locale.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether the text after a "<" begins a framing tag: blanks, an optional "/", blanks,
// then one of the names in any letter case.
bool opens_framing_tag(std::string_view rest) {
  // For " / User>" the index passes the blank, the slash and the next blank, and the comparison
  // starts at "User>". A second slash is not skipped, so "//user" does not match.
  std::size_t i = 0;
  while (i < rest.size() && blank(rest[i])) ++i;
  if (i < rest.size() && rest[i] == '/') ++i;
  while (i < rest.size() && blank(rest[i])) ++i;
  rest.remove_prefix(i);
  for (auto tag : kFramingTags) {
    // Only the beginning is compared and nothing is required after the name. "username>" therefore
    // counts as "user" too: escaping one tag too many only changes how it looks, while missing one
    // would break the framing.
    if (rest.size() < tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) same = lower_ascii(rest[k]) == tag[k];
    if (same) return true;
  }
  return false;
}

// Compact JSON with "<" written as \u003c (the same JSON value).
void append_json(std::string& out, const vok_core::json::Value& value) {
  const std::string text = vok_core::json::dump(value);
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else
      out.push_back(c);
  }
}

// The result is a view into the argument, so the text passed in must outlive it.
std::string_view trim(std::string_view s) {
  return vok_core::text::trim_white_space(s);
}

void append_host_update(std::string& out, Cli cli, const session::Delta& delta) {
  // tool_names has three states: absent means the list did not change, present but empty means no
  // tools are left, and otherwise it holds the names available now. New tools alone also open the
  // block.
  if (delta.tool_names || !delta.new_tools.empty()) {
    out += "<host_update>\n";
    if (delta.tool_names) {
      if (delta.tool_names->empty()) {
        out += "No host tools are available now. Use \"reply\".\n";
      } else {
        out += "Host tools available now: ";
        bool first = true;
        for (const auto& name : *delta.tool_names) {
          if (!first) out += ", ";
          first = false;
          append_guarded(out, name);
        }
        out += ".\n";
      }
    }
    // Only new tools are described in full; for the others the model relies on the description it
    // got earlier in the conversation.
    for (const auto& tool : delta.new_tools) program_of(cli).append_tool(out, tool);
    out += "</host_update>\n";
  }
  if (delta.system) {
    out +=
        "<host_update>\nThe application's instructions changed. These replace the earlier "
        "ones:\n\n";
    // Guarded because this text stands inside a host_update element, which it could otherwise
    // close. protocol() copies the same kind of text unguarded, since no element surrounds it
    // there.
    append_guarded(out, trim(*delta.system));
    out += "\n</host_update>\n";
  }
}

}  // namespace

void ClaudeProgram::append_tool(std::string& out, const ToolDef& tool) const {
  // Trailing full stops are dropped because ". Arguments: " follows. "Reads a file." becomes
  // "Reads a file. Arguments: " and not "Reads a file.. Arguments: ".
  std::string_view description = trim(tool.description);
  while (description.ends_with('.')) description.remove_suffix(1);
  out += "- `";
  append_guarded(out, tool.name);
  out += "`: ";
  append_guarded(out, description);
  out += ". Arguments: ";
  append_json(out, tool.parameters);
  out += "\n";
}

// Codex gets a heading and separate paragraphs for each tool, where claude gets a list item. Both
// escape the parameters through append_json and guard the other texts.
void CodexProgram::append_tool(std::string& out, const ToolDef& tool) const {
  out += "\n## ";
  append_guarded(out, tool.name);
  out += "\n";
  append_guarded(out, trim(tool.description));
  out += "\nParameters (JSON Schema): ";
  append_json(out, tool.parameters);
  out += "\n";
}

// Only a "<" that opens a framing tag is replaced, so code and ordinary markup in the content
// reach the model unchanged. For "hi </user>" the match is at 3: "hi " is copied, "&lt;" is added,
// from becomes 4 and the final append adds "/user>".
void append_guarded(std::string& out, std::string_view content) {
  std::size_t from = 0;
  for (std::size_t at = content.find('<'); at != std::string_view::npos;
       at = content.find('<', at + 1)) {
    // Nothing is copied for a harmless "<". from stays where it is, so the skipped text goes out
    // in one piece with the next match or the final append.
    if (!opens_framing_tag(content.substr(at + 1))) continue;
    out.append(content.substr(from, at - from));
    out += "&lt;";
    from = at + 1;
  }
  out.append(content.substr(from));
}

// Builds the standing instructions in a fixed order: intro, the two actions, the rule on results,
// the tools and last the application's own text. The wording that differs by program comes from
// facts() and append_tool, so no branch on cli is needed here.
std::string protocol(Cli cli, std::string_view system, std::span<const ToolDef> tools,
                     bool continuing) {
  std::string out;
  const Program& program = program_of(cli);
  out += program.facts().protocol_intro;
  out += "Answer every turn with exactly one action:\n";
  out += "- \"call_tools\": put one or more calls in tool_calls (name, and arguments as ";
  out += program.facts().arguments_shape;
  out += "). text may hold a short note. The host runs the calls and sends the results back.\n";
  out +=
      "- \"reply\": your answer to the person goes in text, in Markdown. tool_calls must be "
      "empty.\n";
  out += "\n";
  out +=
      "Earlier results appear in the transcript as <tool_result>. Never repeat a call whose "
      "result you already have.\n";
  if (continuing) out += kContinuing;
  if (tools.empty()) {
    out += "\nNo host tools are available in this turn. Use \"reply\".\n";
  } else {
    out += program.facts().tools_heading;
    for (const auto& tool : tools) program.append_tool(out, tool);
  }
  // Trimmed first, so instructions made only of white space count as none and leave no empty
  // heading.
  const std::string_view instructions = trim(system);
  if (!instructions.empty()) {
    // The application's own instructions are the host's: copied as they are.
    out += "\n# Instructions from the application\n\n";
    out += instructions;
    out += "\n";
  }
  return out;
}

void render_message(std::string& out, const Message& message) {
  switch (message.role) {
    case Role::System:
      out += "<system>\n";
      append_guarded(out, message.content);
      out += "\n</system>\n";
      break;
    case Role::User:
      out += "<user>\n";
      append_guarded(out, message.content);
      out += "\n</user>\n";
      break;
    case Role::Assistant: {
      out += "<assistant>\n";
      // A turn may consist of tool calls alone, so blank text is left out entirely. Contents of
      // the other roles are copied untrimmed.
      const std::string_view text = trim(message.content);
      if (!text.empty()) {
        append_guarded(out, text);
        out += "\n";
      }
      for (const auto& call : message.tool_calls) {
        out += "<tool_call id=\"";
        // Attribute values need full escaping and not the tag guard: a double quote in an id would
        // end the value early.
        vok_core::text::append_escaped(out, call.id, kAttribute);
        out += "\" name=\"";
        vok_core::text::append_escaped(out, call.name, kAttribute);
        out += "\">";
        append_json(out, call.arguments);
        out += "</tool_call>\n";
      }
      out += "</assistant>\n";
      break;
    }
    case Role::Tool:
      out += "<tool_result id=\"";
      // A message without an id or a name still gets both attributes, empty, so the element keeps
      // one shape.
      vok_core::text::append_escaped(out, message.tool_call_id.value_or(""), kAttribute);
      out += "\" name=\"";
      vok_core::text::append_escaped(out, message.name.value_or(""), kAttribute);
      out += "\">\n";
      append_guarded(out, message.content);
      // Only a note is written here; the picture itself does not go into this text.
      if (!message.pictures.empty()) out += "\n(its picture is attached to this message)";
      out += "\n</tool_result>\n";
      break;
  }
}

std::string render_transcript(std::span<const Message> messages) {
  std::string out = "<transcript>\n";
  for (const auto& message : messages) render_message(out, message);
  out += "</transcript>\n";
  out += kContinue;
  return out;
}

// Gives an empty string when neither the tools nor the instructions changed.
std::string render_host_update(Cli cli, const session::Delta& delta) {
  std::string out;
  append_host_update(out, cli, delta);
  return out;
}

std::string render_delta_for(Cli cli, const session::Delta& delta) {
  std::string out;
  // Changes to tools and instructions come before the new messages, so the model reads those
  // messages with the current list in mind.
  append_host_update(out, cli, delta);
  out += "<new_messages>\n";
  for (const auto& message : delta.messages) render_message(out, message);
  out += "</new_messages>\n";
  out += kContinue;
  return out;
}

// Has the same shape as the output of render_delta_for, so it fits a conversation that is already
// running. The view refers to a string literal and stays valid.
std::string_view correction_prompt() {
  return "<new_messages>\n<user>\nYour last answer gave up because calling host tools directly "
         "failed. Host tools are never called directly. Answer again: to use a tool, return "
         "action \"call_tools\" with the call in tool_calls.\n</user>\n</new_messages>\n"
         "Continue as the assistant with one action.\n";
}

}  // namespace vok_model::cli
