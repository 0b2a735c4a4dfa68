// The install catalog (see install_catalog.hpp) and its built-in document.
#include "vok_proc/install_catalog.hpp"

#include <cstdlib>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/env.hpp"
#include "vok_os/log.hpp"

namespace vok_proc::install {

namespace {

// The built-in catalog: Debian's packages through pkexec (a password window, since a project
// process has no terminal to ask in), or npm and pipx into the person's own folders. No way
// downloads an installer script and pipes it into a shell: such a script runs as the person
// with content nobody checked, and the command shown to the person would not say what it does.
constexpr std::string_view kToolsJson = R"json([
  {"id": "node", "label": "Node.js", "says": "run JavaScript and TypeScript projects (npm, npx)",
   "programs": ["node", "npm", "npx", "corepack"],
   "install": [{"needs": "pkexec", "run": "pkexec apt-get install -y nodejs npm"}]},
  {"id": "pnpm", "label": "pnpm", "says": "install and run projects that use pnpm",
   "programs": ["pnpm", "pnpx"],
   "install": [{"needs": "npm", "run": "npm install --global --prefix \"$HOME/.local\" pnpm"}]},
  {"id": "yarn", "label": "Yarn", "says": "install and run projects that use Yarn",
   "programs": ["yarn"],
   "install": [{"needs": "npm", "run": "npm install --global --prefix \"$HOME/.local\" yarn"}]},
  {"id": "bun", "label": "Bun", "says": "run projects that use Bun", "programs": ["bun", "bunx"],
   "install": [{"needs": "npm", "run": "npm install --global --prefix \"$HOME/.local\" bun"}]},
  {"id": "deno", "label": "Deno", "says": "run projects that use Deno", "programs": ["deno"],
   "install": [{"needs": "npm", "run": "npm install --global --prefix \"$HOME/.local\" deno"}]},
  {"id": "uv", "label": "uv", "says": "run Python projects (uv, uvx)", "programs": ["uv", "uvx"],
   "install": [{"needs": "pipx", "run": "pipx install uv"}]},
  {"id": "rust", "label": "Rust", "says": "build and run Rust projects (cargo)",
   "programs": ["cargo", "rustc", "rustup"],
   "install": [{"needs": "pkexec", "run": "pkexec apt-get install -y cargo rustc"}]}
])json";

// These tables tie JSON keys to members. A key renamed here must be renamed in the built-in
// document too, or `builtin` no longer gets the entries it expects.
constexpr auto kWay =
    vok_core::json::record<Way>("struct Way", vok_core::json::field("needs", &Way::needs),
                                vok_core::json::field("run", &Way::run));
constexpr auto kTool = vok_core::json::record<Tool>(
    "struct Tool", vok_core::json::field("id", &Tool::id),
    vok_core::json::field("label", &Tool::label), vok_core::json::field("says", &Tool::says),
    vok_core::json::field("programs", &Tool::programs),
    vok_core::json::field("install", &Tool::install));

}  // namespace

VOK_JSON_CODEC_FROM(Way, kWay)
VOK_JSON_CODEC_FROM(Tool, kTool)

Result<Catalog> Catalog::parse(std::string_view text) {
  // One malformed entry fails the whole text: the caller gets either every tool or a Catalog error
  // with the parser's message, not a partial list.
  auto tools = vok_core::json::from_text<std::vector<Tool>>(text);
  if (!tools) return std::unexpected(ProcError(ProcError::Catalog{tools.error().message()}));
  return Catalog{.tools = std::move(*tools)};
}

// Parsed on the first call and kept until the program ends, so the reference may be held.
// Initialisation of a local static makes concurrent first callers wait for the one parse.
const Catalog& Catalog::builtin() {
  static const Catalog catalog = [] {
    auto parsed = parse(kToolsJson);
    // The text is compiled in, so a failure here is a mistake in the document above and not a
    // condition of the computer. There is no catalog to return, hence the abort.
    if (!parsed) {
      vok_os::log::error("vok_proc", "tools.json parses");
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalog;
}

const Tool* Catalog::for_program(std::string_view program) const {
  const auto slash = program.rfind('/');
  const auto base = slash == std::string_view::npos ? program : program.substr(slash + 1);
  // Covers an empty name and one that ends in a slash, such as "bin/".
  if (base.empty()) return nullptr;
  for (const auto& tool : tools)
    for (const auto& p : tool.programs)
      if (p == base) return &tool;
  return nullptr;
}

// Finds a tool in free text, ignoring case: the whole need is compared with id and label, then
// each word with id, label and program names. "Install Node.js please" gives the words "install",
// "node.js" and "please", and the second equals the lowered label. An empty need gives null, and
// the pointer has the same lifetime as that of `for_program`.
const Tool* Catalog::for_need(std::string_view need) const {
  const std::string n = vok_core::text::to_lower(vok_core::text::trim_white_space(need));
  // Words: runs of Unicode letters and digits, "-" and ".".
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < n.size();) {
    const auto d = vok_core::text::decode_at(n, i);
    const bool keep =
        d.valid && (vok_core::text::is_alphanumeric(d.value) || d.value == '-' || d.value == '.');
    if (keep) {
      word.append(n, i, d.length);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // gathered.
      word.clear();
    }
    // Moves on by at least one byte; a decode that reports length 0 would otherwise keep the loop
    // at the same place for ever.
    i += d.length ? d.length : 1;
  }
  // The last word has no separator behind it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  // Catalog order decides, not the order of the words: "yarn or npm" gives Node.js, because that
  // entry stands first and lists `npm` as a program.
  for (const auto& tool : tools) {
    const std::string label = vok_core::text::to_lower(tool.label);
    // The whole text is tried as well, since a label with a space in it could not equal any single
    // word.
    if (n == tool.id || n == label) return &tool;
    for (const auto& w : words) {
      if (w == tool.id || w == label) return &tool;
      for (const auto& p : tool.programs)
        if (w == p) return &tool;
    }
  }
  return nullptr;
}

// Falls back to the root folder, so callers have an absolute base for lookups and for the install
// process even when no home is known.
std::filesystem::path home() {
  return vok_os::dirs::home_variable().value_or("/");
}

}  // namespace vok_proc::install
