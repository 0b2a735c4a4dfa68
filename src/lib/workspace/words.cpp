// The desktop's tool wording (words.hpp).
#include "vok_desktop/workspace/words.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vok_core/json/doc.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_desktop::workspace {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr Pair kRunning[] = {
    {"cad.prepare", "Setting up CAD"},
    {"cad.build", "Building model"},
    {"cad.draw", "Drawing architectural sheets"},
    {"cad.remove", "Removing CAD setup"},
    {"games.prepare", "Setting up Godot"},
    {"games.build", "Building game"},
    {"games.remove", "Removing Godot setup"},
    {"meshy.submit", "Creating 3D asset"},
    {"meshy.status", "Checking 3D asset"},
    {"meshy.download", "Saving 3D asset"},
    {"design.list", "Looking at the designs"},
    {"design.read", "Reading a design"},
    {"design.read_text", "Reading a design's texts"},
    {"design.create", "Making a design"},
    {"design.propose", "Proposing a change to a design"},
    {"design.prepare_font", "Preparing a font for a design"},
    {"design.inspect_html_export", "Checking a design's HTML export"},
    {"design.export_html", "Exporting a design as HTML"},
    {"blender.prepare", "Setting up Blender"},
    {"blender.render", "Rendering with Blender"},
    {"blender.remove", "Removing Blender setup"},
};

constexpr Pair kApproval[] = {
    {"cad.prepare",
     "Set up CAD on the project's computer with its installed FreeCAD: nothing is downloaded. "
     "First setup can take a few minutes."},
    {"cad.build", "Create a model in this project. Keep previous models"},
    {"cad.draw", "Create architectural PDF sheets in this project. Keep previous drawings"},
    {"cad.remove", "Remove CAD setup. Keep all models and source files"},
    {"games.prepare",
     "Set up Godot on this computer with its installed Godot 3: nothing is downloaded"},
    {"games.build", "Build a new game revision in this project. Keep earlier games"},
    {"games.remove", "Remove Godot setup. Keep all games and source files"},
    {"meshy.submit",
     "Create a 3D asset with Meshy. Send these parameters to Meshy and spend credits on the "
     "connected account"},
    {"meshy.download", "Save this Meshy asset in the project"},
    {"design.create", "Make a new design in this project"},
    {"design.propose",
     "Propose a change to a design in this project. Nothing changes until you keep it"},
    {"design.export_html", "Export a design as HTML into this project"},
    {"blender.prepare", "Set up Blender on this computer"},
    {"blender.render", "Render a picture with Blender in this project"},
    {"blender.remove", "Remove Blender setup. Keep all scenes and pictures"},
};

constexpr Pair kStatus[] = {
    {"done", "finished"},
    {"queued", "has it"},
    {"pending", "has it"},
    {"failed", "could not finish"},
    {"running", "is working on it"},
    {"waiting", "is waiting"},
    {"cancelled", "stopped"},
};

template <std::size_t N>
std::optional<std::string> find(const Pair (&table)[N], std::string_view action) {
  for (const auto& [name, words] : table)
    if (name == action) return std::string(words);
  return std::nullopt;
}

std::string status_words(std::string_view word) {
  for (const auto& [name, words] : kStatus)
    if (name == word) return std::string(words);
  return std::string(word);
}

// A member of a design tool's answer, read from the answer itself (a finished call's output as
// JSON) or from its summary for the model ("name=value" pairs joined by ", "; an array as JSON
// or as "N items", strings shortened). Null when the answer has no such member.
vok_core::json::Value answer_member(std::string_view text, std::string_view key) {
  using vok_core::json::Value;
  if (auto whole = vok_core::json::parse(text); whole && whole->is_object()) {
    const auto found = whole->find(key);
    return found == whole->end() ? Value() : *found;
  }
  const std::string_view line = text.substr(0, text.find('\n'));
  const std::string opening = std::string(key) + "=";
  std::size_t at = 0;
  for (;; at += 2) {
    if (line.substr(at).starts_with(opening)) break;
    at = line.find(", ", at);
    if (at == std::string_view::npos) return Value();
  }
  std::string_view value = line.substr(at + opening.size());
  if (value.starts_with('[')) {
    // A short array is written whole; only its text up to its closing bracket is read.
    for (std::size_t end = value.find(']'); end != std::string_view::npos;
         end = value.find(']', end + 1))
      if (auto rows = vok_core::json::parse(value.substr(0, end + 1)); rows && rows->is_array())
        return *rows;
    return Value();
  }
  value = value.substr(0, value.find(", "));
  if (const auto items = value.find(" items"); items != std::string_view::npos) {
    std::size_t n = 0;
    for (const char c : value.substr(0, items)) {
      if (c < '0' || c > '9') return Value();
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return Value(n);
  }
  return Value(std::string(value));
}

// The design tool's reading steps, said in words: what was found, never its ids.
std::optional<std::string> design_reading(std::string_view action, std::string_view text) {
  if (action == "design.list") {
    const auto designs = answer_member(text, "designs");
    std::size_t count = 0;
    std::vector<std::string> names;
    if (designs.is_array()) {
      count = designs.size();
      for (const auto& d : designs) {
        const auto name = d.is_object() ? d.find("name") : d.end();
        if (name != d.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
          names.push_back(name->get<std::string>());
      }
    } else if (designs.is_number_unsigned()) {
      count = designs.get<std::size_t>();
    } else {
      return "Looked at the designs";
    }
    if (count == 0) return "No designs yet";
    std::string out = count == 1 ? "Found 1 design" : "Found " + std::to_string(count) + " designs";
    constexpr std::size_t kNamed = 3;
    for (std::size_t i = 0; i < names.size() && i < kNamed; ++i)
      out += (i == 0 ? ": " : ", ") + names[i];
    if (!names.empty() && count > std::min(names.size(), kNamed))
      out += " and " + std::to_string(count - std::min(names.size(), kNamed)) + " more";
    return out;
  }
  if (action == "design.read") {
    const auto name = answer_member(text, "name");
    if (name.is_string() && !name.get_ref<const std::string&>().empty())
      return "Read " + name.get<std::string>();
    return "Read the design";
  }
  if (action == "design.read_text") return "Read a text of the design";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Words::call(std::string_view action,
                                       const vok_turn::labels::Value&) const {
  return find(kRunning, action);
}

std::optional<std::string> Words::approval(const vok_turn::labels::ApprovalRequest& request) const {
  return find(kApproval, request.action);
}

bool Words::card(std::string_view action) const {
  return action == "design.create" || action == "design.propose" || action == "blender.render";
}

std::optional<std::string> Words::result(std::string_view action, bool ok,
                                         std::string_view text) const {
  if (action.size() < 4) return std::nullopt;
  if (action.starts_with("cad.")) {
    if (action == "cad.draw") return ok ? "Drawings are ready" : "Drawings unchanged";
    if (action == "cad.remove") return ok ? "CAD setup removed" : "CAD setup was not removed";
    if (action == "cad.prepare") return ok ? "CAD is ready" : "CAD setup did not finish";
    return ok ? "Model is ready" : "Model unchanged";
  }
  // Setting Godot up or removing it answers its facts ("ready=true, version=…"): the person
  // reads what it means. A build's own result says what was built.
  if (action == "games.prepare") return ok ? "Godot is ready" : "Godot setup did not finish";
  if (action == "games.remove") return ok ? "Godot setup removed" : "Godot setup was not removed";
  // A design proposal answers its identity and digests ("proposal_id=…, document_id=…"): the
  // card under the step reviews it.
  if (action == "design.propose" && ok) return "A change is proposed for your review";
  // A design read answers ids and rows for the model: the person reads what was found.
  if (ok)
    if (auto line = design_reading(action, text)) return line;
  if (action == "blender.prepare") return ok ? "Blender is ready" : "Blender setup did not finish";
  if (action == "blender.remove")
    return ok ? "Blender setup removed" : "Blender setup was not removed";
  if (!action.starts_with("agents.")) return std::nullopt;
  if (!ok) return "Not done this way; trying another";
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  const std::string_view head = line.substr(0, colon);
  std::vector<std::string> words;
  std::istringstream in{std::string(head)};
  for (std::string word; in >> word;) words.push_back(word);
  if (words.size() < 4 || words[2] != "task" || !words[3].starts_with("t-")) return std::nullopt;
  std::string out = words[0] + " " + status_words(words[1]);
  for (std::size_t i = 4; i < words.size(); ++i) out += " " + words[i];
  if (colon != std::string_view::npos) out += ":" + std::string(line.substr(colon + 1));
  return out;
}

}  // namespace vok_desktop::workspace
