// The desktop's tool wording (words.hpp).
#include "vok_desktop/workspace/words.hpp"

#include <sstream>
#include <utility>
#include <vector>

#include "vok_runtime/approval/request.hpp"

namespace vok_desktop::workspace {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Looked up by whole action name, never by prefix. An action missing here, such as design.create,
// makes call() return nullopt.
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
};

// Separate from the running table, and the two do not cover the same actions: meshy.status has
// running words but none here, so approval() returns nullopt for it.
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

// Verb phrases that result() puts straight after the first word of an agent line, so they must
// read on from a subject.
constexpr Pair kStatus[] = {
    {"done", "finished"},
    {"queued", "has it"},
    {"pending", "has it"},
    {"failed", "could not finish"},
    {"running", "is working on it"},
    {"waiting", "is waiting"},
    {"cancelled", "stopped"},
};

// Scans in order, so the first of two equal names would win. The words are copied into a string
// the caller owns.
template <std::size_t N>
std::optional<std::string> find(const Pair (&table)[N], std::string_view action) {
  for (const auto& [name, words] : table)
    if (name == action) return std::string(words);
  return std::nullopt;
}

// Unlike find, an unknown status comes back unchanged, so the sentence in result() still has its
// second word.
std::string status_words(std::string_view word) {
  for (const auto& [name, words] : kStatus)
    if (name == word) return std::string(words);
  return std::string(word);
}

}  // namespace

// The call's arguments are ignored; the action name alone decides.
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
  // No name shorter than the four characters of "cad." can match either prefix below.
  if (action.size() < 4) return std::nullopt;
  if (action.starts_with("cad.")) {
    if (action == "cad.draw") return ok ? "Drawings are ready" : "Drawings unchanged";
    if (action == "cad.remove") return ok ? "CAD setup removed" : "CAD setup was not removed";
    if (action == "cad.prepare") return ok ? "CAD is ready" : "CAD setup did not finish";
    // Reached by cad.build and by any other cad action not named above.
    return ok ? "Model is ready" : "Model unchanged";
  }
  if (!action.starts_with("agents.")) return std::nullopt;
  // A failed agent action gets this fixed line; its text is not read.
  if (!ok) return "Not done this way; trying another";
  // Only the first line counts. Without a newline, find gives npos and substr takes the whole
  // text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Only the part before the first colon is split into words, so the rest keeps its spacing.
  // Without a colon the whole line is the head.
  const auto colon = line.find(':');
  const std::string_view head = line.substr(0, colon);
  std::vector<std::string> words;
  std::istringstream in{std::string(head)};
  for (std::string word; in >> word;) words.push_back(word);
  // The head must read as a name, a status, "task" and an id starting with "t-"; anything else
  // gives nullopt. The size test comes first because the indexes after it need four words.
  if (words.size() < 4 || words[2] != "task" || !words[3].starts_with("t-")) return std::nullopt;
  // Drops "task" and the id and keeps the rest. "scout done task t-7 in 3s: all good" starts as
  // "scout finished", gains " in 3s" from the words at index 4 and 5, then ": all good", giving
  // "scout finished in 3s: all good".
  std::string out = words[0] + " " + status_words(words[1]);
  for (std::size_t i = 4; i < words.size(); ++i) out += " " + words[i];
  if (colon != std::string_view::npos) out += ":" + std::string(line.substr(colon + 1));
  return out;
}

}  // namespace vok_desktop::workspace
