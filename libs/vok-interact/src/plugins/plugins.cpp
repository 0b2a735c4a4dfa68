// The plug-in operations (see plugins.hpp): reading definitions, the approval every add
// asks, the registry calls and the report.
#include "vok_interact/plugins/plugins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/sync/blocking_pool.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::plugins {

namespace {

using vok_core::json::Value;
using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Tone;

// Turns an add line or a JSON text into plug-in definitions, asks for approval of an add, and
// carries out changes to the plug-in registry. `add_text` parses everything with `parse_many`,
// then passes the definitions one by one to `add`, which asks the approval gate before it queues
// the work. Adds, removals and restarts run through `on_registry_pool`, so the caller blocks until
// a pool thread has answered. Errors of the JSON, engine and registry layers are rewrapped as
// `InteractError`, keeping their message, so callers handle one error type.
InteractError error(std::string text) {
  return InteractError(std::move(text));
}

// A KEY of an environment entry: ASCII letters, digits and "_", at least one.
bool env_key(std::string_view key) {
  // The test for empty is needed because `all_of` is true for an empty range: without it a word
  // such as `=x` would count as an entry with no key.
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The words of an add line: white space outside double quotes ends a word that has begun (a
// bare pair of quotes begins an empty one); quotes are dropped; there are no escapes.
Result<std::vector<std::string>> add_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // `begun` tells an empty word from no word at all, which the empty `word` string alone could
  // not.
  bool begun = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < line.size()) {
    // A quote may open or close in the middle of a word without splitting it: `a"b c"d` gives the
    // single word `ab cd`.
    if (line[i] == '"') {
      quoted = !quoted;
      begun = true;
      ++i;
      continue;
    }
    // `blank` is the byte length of the white space at `i`, or 0. Several blanks in a row add no
    // empty words, since `begun` is false after the first of them.
    if (const std::size_t blank = vok_core::text::white_space_at(line, i); blank > 0) {
      if (quoted) {
        word.append(line.substr(i, blank));
      } else if (begun) {
        words.push_back(std::move(word));
        // The string was just moved from, so it is cleared to give the next word a known empty
        // start.
        word.clear();
        begun = false;
      }
      i += blank;
      continue;
    }
    // The floor of 1 keeps `i` moving even for a decoded length of 0; otherwise the loop would not
    // end.
    const std::size_t length = std::max<std::size_t>(vok_core::text::decode_at(line, i).length, 1);
    word.append(line.substr(i, length));
    begun = true;
    i += length;
  }
  if (quoted) return std::unexpected(error("a quote is not closed"));
  // The last word usually has no blank after it to end it, so it is pushed here.
  if (begun) words.push_back(std::move(word));
  return words;
}

// Reads a name, then any `KEY=value` entries, then the command and its arguments. `files ROOT=/tmp
// npx server -v` gives the name `files`, the environment entry `ROOT`, the command `npx` and the
// arguments `server` and `-v`.
Result<PluginSpec> parse_add(std::string_view line) {
  auto words = VOK_TRY(add_words(line));
  if (words.empty()) return std::unexpected(error(std::string(kAddUsage)));
  std::map<std::string, std::string> env;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::size_t eq = w.find('=');
    // The first word that is not an entry is the command, and whatever follows it is an argument,
    // even if it looks like `A=b`. A word like `--x=1` also ends the entries, as `-` cannot be in
    // a key.
    if (eq == std::string::npos || !env_key(std::string_view(w).substr(0, eq))) break;
    // Splits at the first `=`, so `A=b=c` sets `A` to `b=c`. When a key is repeated, the last
    // value wins.
    env.insert_or_assign(w.substr(0, eq), w.substr(eq + 1));
  }
  // Reached with a name alone as well as with a name followed only by entries. Past this check
  // `command` points at a real word, which the lines below rely on.
  if (i == words.size())
    return std::unexpected(error("a plugin needs a command to start its server"));
  const auto command = words.begin() + static_cast<std::ptrdiff_t>(i);
  // Moves out only the words after the command, so the name and the command are still intact for
  // the call below.
  std::vector<std::string> args(std::make_move_iterator(command + 1),
                                std::make_move_iterator(words.end()));
  auto spec =
      PluginSpec::create(std::move(words.front()), std::move(*command)).with_args(std::move(args));
  spec.env = std::move(env);
  return spec;
}

Result<PluginSpec> spec_of(const Value& value) {
  auto spec = vok_core::json::from_value<PluginSpec>(value);
  if (!spec) return std::unexpected(error(spec.error().message()));
  return std::move(*spec);
}

// Tries three shapes in a fixed order: an `mcpServers` object, a `plugins` array, then a single
// entry with `command`. The first that fits decides and the others are ignored; a key with the
// wrong type counts as absent. One bad entry fails the whole text, while an empty `mcpServers` or
// `plugins` gives an empty list and no error.
Result<std::vector<PluginSpec>> parse_json(std::string_view text) {
  auto parsed = vok_core::json::parse(text);
  if (!parsed)
    return std::unexpected(error(fmt::format("not valid JSON: {}", parsed.error().message())));
  const Value& doc = *parsed;
  std::vector<PluginSpec> out;
  if (!doc.is_object())
    return std::unexpected(
        error("no servers in that JSON (expected `mcpServers`, `plugins` or one entry)"));
  if (auto servers = doc.find("mcpServers"); servers != doc.end() && servers->is_object()) {
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      Value entry = it.value();
      // A null entry becomes an object so that it can take its name below and reach the decoder
      // like the others.
      if (entry.is_null()) entry = Value::object();
      // Only an entry with `url` and no `command` is refused here; one with both goes on to the
      // decoder.
      if (entry.is_object() && entry.contains("url") && !entry.contains("command"))
        return std::unexpected(error(
            fmt::format("`{}` is a remote server (url); VOK starts local servers only", it.key())));
      // The key in the map is the name, and it replaces a `name` written inside the entry.
      if (entry.is_object()) entry["name"] = it.key();
      out.push_back(VOK_TRY(spec_of(entry)));
    }
    return out;
  }
  if (auto listed = doc.find("plugins"); listed != doc.end() && listed->is_array()) {
    for (const Value& entry : *listed) out.push_back(VOK_TRY(spec_of(entry)));
    return out;
  }
  if (doc.contains("command")) {
    Value entry = doc;
    // Searched in `doc`, not in the copy, so the iterator is not affected when `entry["name"]`
    // inserts a key. A missing or non-string name becomes an empty string before decoding.
    const auto name = doc.find("name");
    entry["name"] =
        name != doc.end() && name->is_string() ? name->get<std::string>() : std::string();
    out.push_back(VOK_TRY(spec_of(entry)));
    return out;
  }
  return std::unexpected(
      error("no servers in that JSON (expected `mcpServers`, `plugins` or one entry)"));
}

// Characters that show nothing or change how the text around them shows: control
// characters, the soft hyphen, zero-width characters, the direction marks, embeddings and
// isolates, the byte order mark and the tag characters.
bool hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
         (c >= 0xe0000 && c <= 0xe007f);
}

// One word of the shown command: as it is when it reads back as the same single word of an
// add line, else between double quotes with `"`, `\` and every hidden character escaped
// ("\u202e"), so no blank, quote, line break or direction change can hide in the card.
std::string shown_word(std::string_view word) {
  // An empty word is not plain: it is shown as `""`, which `add_words` reads back as one empty
  // word.
  bool plain = !word.empty();
  for (std::size_t i = 0; plain && i < word.size();) {
    const auto d = vok_core::text::decode_at(word, i);
    plain = d.value != '"' && d.value != '\\' && !hidden(d.value) &&
            vok_core::text::white_space_at(word, i) == 0;
    i += std::max<std::size_t>(d.length, 1);
  }
  if (plain) return std::string(word);
  std::string out = "\"";
  for (std::size_t i = 0; i < word.size();) {
    const auto d = vok_core::text::decode_at(word, i);
    if (d.value == '"' || d.value == '\\') {
      out += '\\';
      out += static_cast<char>(d.value);
    } else if (d.value == '\n') {
      out += "\\n";
    } else if (d.value == '\t') {
      out += "\\t";
    } else if (hidden(d.value)) {
      out += d.value > 0xffff ? fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.value))
                              : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(d.value));
    } else {
      out.append(word.substr(i, std::max<std::size_t>(d.length, 1)));
    }
    i += std::max<std::size_t>(d.length, 1);
  }
  return out + "\"";
}

// Returns a reference, so the case without an engine needs an object that outlives the call; the
// static empty pointer is that object.
const std::shared_ptr<vok_runtime::plugins::Plugins>& registry(const EngineHandle& engine) {
  static const std::shared_ptr<vok_runtime::plugins::Plugins> none;
  return engine ? engine->plugins() : none;
}

// The registry's work blocks (it starts and stops server programs and writes plugins.json
// and marketplace.json), so it runs on threads of its own and the caller waits for its answer.
// Never destroyed: a registry call may still run while the program ends.
vok_os::sync::BlockingPool& registry_pool() {
  static auto* pool = new vok_os::sync::BlockingPool("plugin-registry", 2, 64);
  return *pool;
}

// Runs `work` (answering a Result) on the registry's pool and waits for it; a job that could
// not be queued or ended without an answer (it threw) is that failure.
template <class F>
std::invoke_result_t<F&> on_registry_pool(F work) {
  // The same token serves the submit and the wait and never cancels, so a caller cannot give up
  // early: it returns once the job has answered or failed.
  const auto never = vok_os::sync::CancelToken::never();
  auto job = registry_pool().submit(std::move(work), never);
  if (!job) return std::unexpected(error(std::string(kRegistryTaskFailed)));
  auto answer = job->recv(never);
  if (!answer) return std::unexpected(error(std::string(kRegistryTaskFailed)));
  return std::move(*answer);
}

}  // namespace

Result<std::vector<PluginSpec>> parse_many(std::string_view text) {
  // Checked where it enters: its bytes would become names and commands that plugins.json and
  // every JSON answer must write as valid text.
  if (!vok_core::text::valid_utf8(text))
    return std::unexpected(error("the plug-in text is not valid UTF-8"));
  const std::string_view trimmed = vok_core::text::trim_white_space(text);
  // Only a leading `{` selects JSON. Anything else is read as an add line, including a JSON array,
  // and an empty text gets the usage error from `parse_add`.
  if (trimmed.empty() || trimmed.front() != '{') {
    std::vector<PluginSpec> one;
    one.push_back(VOK_TRY(parse_add(trimmed)));
    return one;
  }
  return parse_json(trimmed);
}

// Reads on the caller's thread, not on the registry's pool. An engine without a registry gives an
// empty list, not an error.
std::vector<PluginStatus> list(const vok_runtime::engine::Engine& engine) {
  const auto& plugins = engine.plugins();
  return plugins ? plugins->list() : std::vector<PluginStatus>{};
}

std::vector<MarketplacePlugin> marketplace(const vok_runtime::engine::Engine& engine) {
  const auto& plugins = engine.plugins();
  return plugins ? plugins->marketplace() : std::vector<MarketplacePlugin>{};
}

vok_turn::report::Report report(std::span<const PluginStatus> statuses) {
  vok_turn::report::Report out;
  if (statuses.empty()) {
    out.say(Tone::Muted,
            "No plugins. Add an MCP server with /plugin add <name> <command> [args…]; its tools "
            "become <name>.<tool>.");
    return out;
  }
  auto table = vok_turn::report::Table::plain(3);
  for (const auto& s : statuses) {
    std::string detail;
    if (s.running) {
      std::string tools;
      // The separator goes before each name but the first, so two tools read "2 tools: read,
      // write".
      for (const auto& t : s.tools) tools += (tools.empty() ? "" : ", ") + t;
      detail = fmt::format("{} tool{}: {}", s.tools.size(), s.tools.size() == 1 ? "" : "s", tools);
      // "0 tools: " keeps its blank: the words say there is nothing after it.
    } else {
      // A stopped plug-in shows its error in place of its tools, or an empty cell if it has none.
      detail = s.error.value_or("");
    }
    table.push(Row{
        .cells = {Cell(s.running ? "running" : "stopped", s.running ? Tone::Success : Tone::Error),
                  Cell(s.name, Tone::Normal), Cell(std::move(detail), Tone::Muted)},
        .tone = Tone::Normal,
        .command = std::nullopt});
  }
  out.table(std::move(table));
  out.say(Tone::Muted,
          "Changes apply from the next turn. /plugin add, /plugin remove <name>, /plugin restart "
          "<name>.");
  return out;
}

// Builds what the person is asked to approve. The environment's values are left out of it: the
// shown line has `KEY=…` and the input lists the keys alone, so `API=abc npx server` appears as
// `API=… npx server`.
vok_runtime::approval::ApprovalRequest add_request(const PluginSpec& spec,
                                                   const std::optional<std::string>& project) {
  std::string line;
  for (const auto& [key, value] : spec.env) line += fmt::format("{}=… ", shown_word(key));
  line += shown_word(spec.command);
  for (const auto& a : spec.args) line += " " + shown_word(a);
  Value env_keys = Value::array();
  for (const auto& [key, value] : spec.env) env_keys.push_back(key);
  Value args = Value::array();
  for (const auto& a : spec.args) args.push_back(a);
  vok_runtime::approval::ApprovalRequest request;
  request.project = project;
  request.action = std::string(kAddAction);
  request.summary = "add an MCP plug-in";
  request.risk = vok_core::RiskTier::Mutate;
  // The input holds the raw strings, while the preview passes the name and each word of the
  // command through `shown_word`. A new field shown in the preview needs the same treatment.
  request.input = Value{{"name", spec.name},
                        {"command", spec.command},
                        {"args", std::move(args)},
                        {"env_keys", std::move(env_keys)}};
  request.grant_class = std::string(kAddAction);
  request.preview = fmt::format(
      "Add the plug-in {}. Its server starts now and whenever VOK starts, not contained: it runs "
      "as you.\n    {}",
      shown_word(spec.name), line);
  request.ask_each_time = true;
  return request;
}

Result<PluginStatus> add(const EngineHandle& engine, PluginSpec spec, const Asking& asking) {
  if (!engine) return std::unexpected(error(std::string(kNoPlugins)));
  // Without a registry the engine refuses at once; nobody is asked for a change that cannot be.
  if (!engine->plugins()) {
    auto refused = vok_runtime::engine::add_plugin(*engine, std::move(spec));
    if (!refused) return std::unexpected(error(refused.error().message()));
    return std::move(*refused);
  }
  if (!asking.gate)
    return std::unexpected(
        error("adding a plug-in needs the person's approval, and this caller cannot ask"));
  // The question is asked on the caller's thread, before anything is queued, so a person who takes
  // long to answer does not hold up a pool thread.
  const auto decided = asking.gate->check(add_request(spec, asking.project), asking.cancel);
  // No decision at all is kept apart from a declined one, so the message can tell which it was.
  // `spec` has not been moved yet, as both messages need its name.
  if (!decided)
    return std::unexpected(error(
        fmt::format("the plug-in `{}` was not added: nobody answered the approval", spec.name)));
  // `Deny` is the one decision that stops the add; any other value goes on to start it, so a new
  // kind of refusal would need its own case here.
  if (*decided == vok_runtime::approval::ApprovalDecision::Deny)
    return std::unexpected(
        error(fmt::format("the plug-in `{}` was not added: the approval was declined", spec.name)));
  // The job owns its copy of the engine handle and the definition. The lambda must be `mutable`,
  // as it moves `spec` out of its own capture.
  return on_registry_pool([engine, spec = std::move(spec)]() mutable -> Result<PluginStatus> {
    auto added = vok_runtime::engine::add_plugin(*engine, std::move(spec));
    if (!added) return std::unexpected(error(added.error().message()));
    return std::move(*added);
  });
}

Result<std::vector<PluginStatus>> add_text(const EngineHandle& engine, std::string_view text,
                                           const Asking& asking) {
  // The whole text is parsed before the first question, so a mistake in the third definition means
  // nobody is asked about the first two.
  auto specs = VOK_TRY(parse_many(text));
  std::vector<PluginStatus> out;
  // Each definition gets its own approval, in order. The first refusal or failure ends the loop
  // with that error; plug-ins added before it stay added.
  for (auto& spec : specs) out.push_back(VOK_TRY(add(engine, std::move(spec), asking)));
  return out;
}

Status remove(const EngineHandle& engine, std::string_view name) {
  // `auto` drops the reference, so this is a copy of the shared pointer. The job takes it over,
  // which keeps the registry alive until the work is done.
  auto plugins = registry(engine);
  if (!plugins) return std::unexpected(error(std::string(kNoPlugins)));
  return on_registry_pool([plugins = std::move(plugins), name = std::string(name)]() -> Status {
    if (auto removed = plugins->remove(name); !removed)
      return std::unexpected(error(removed.error().message()));
    return {};
  });
}

// As in `remove`, the job owns the registry pointer and a copy of the name, but it answers with
// the plug-in's status after the restart.
Result<PluginStatus> restart(const EngineHandle& engine, std::string_view name) {
  auto plugins = registry(engine);
  if (!plugins) return std::unexpected(error(std::string(kNoPlugins)));
  return on_registry_pool(
      [plugins = std::move(plugins), name = std::string(name)]() -> Result<PluginStatus> {
        auto restarted = plugins->restart(name);
        if (!restarted) return std::unexpected(error(restarted.error().message()));
        return std::move(*restarted);
      });
}

// Goes to the registry without asking the approval gate, unlike `add`. The registry's work runs on
// the pool because it may write files.
Result<MarketplacePlugin> add_marketplace(const EngineHandle& engine, std::string_view id) {
  auto plugins = registry(engine);
  if (!plugins) return std::unexpected(error(std::string(kNoPlugins)));
  return on_registry_pool(
      [plugins = std::move(plugins), id = std::string(id)]() -> Result<MarketplacePlugin> {
        auto added = plugins->add_marketplace(id);
        if (!added) return std::unexpected(error(added.error().message()));
        return std::move(*added);
      });
}

Status remove_marketplace(const EngineHandle& engine, std::string_view id) {
  auto plugins = registry(engine);
  if (!plugins) return std::unexpected(error(std::string(kNoPlugins)));
  return on_registry_pool([plugins = std::move(plugins), id = std::string(id)]() -> Status {
    // `removed` lives only in the `if`: its error is rewrapped there, and a success carries
    // nothing but the empty `Status`.
    if (auto removed = plugins->remove_marketplace(id); !removed)
      return std::unexpected(error(removed.error().message()));
    return {};
  });
}

}  // namespace vok_interact::plugins
