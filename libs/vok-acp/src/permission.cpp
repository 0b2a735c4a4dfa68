// An agent's permission requests: its tool call as this program's approval request, decided
// by the job's gate and answered with one of the agent's options; see turn.hpp.
#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_acp/client/turn.hpp"
#include "vok_core/action.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_acp::client {

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

// The Grok connector's own record of a tool call, kept under its vendor's key in `_meta`.
constexpr std::string_view kVendorTool = "x.ai/tool";
// Diff lines shown in a preview, all diffs of one request taken together.
constexpr std::size_t kMaxDiffLines = 12;

// A null pointer means either that the value is no object or that the key is absent, so callers
// can walk down nested input of any shape. The pointer refers into the object and is valid only as
// long as that lives.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Characters that need no quoting in a shell word. Spaces, quotes, $, *, ~ and all non-ASCII bytes
// are left out, so a word with one of them gets quoted.
bool shell_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Splits at line feeds and drops a carriage return just before one: "a\r\nb\n" gives "a" and "b".
// A final line feed adds no empty line, and an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t cut = end;
    if (end < text.size() && cut > start && text[cut - 1] == '\r') --cut;
    lines.push_back(text.substr(start, cut - start));
    start = end + 1;
  }
  return lines;
}

// The changed lines of one diff element: equal leading and trailing lines passed over.
void diff_lines(const json::Value& diff, std::vector<std::string>& out) {
  const std::vector<std::string> old_lines = split_lines(text_member(diff, "oldText").value_or(""));
  const std::vector<std::string> new_lines = split_lines(text_member(diff, "newText").value_or(""));
  std::size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() && old_lines[head] == new_lines[head])
    ++head;
  // Subtracting head keeps the two runs from overlapping. Old lines a, a and new line a: head is
  // 1, nothing is left of the new side, so tail stays 0 and one "- a" is shown.
  std::size_t tail = 0;
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail])
    ++tail;
  for (std::size_t i = head; i + tail < old_lines.size(); ++i) out.push_back("  - " + old_lines[i]);
  for (std::size_t i = head; i + tail < new_lines.size(); ++i) out.push_back("  + " + new_lines[i]);
}

// Whether two folders are one, compared component by component after resolving links.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path ra = fs::canonical(a, ec);
  if (ec) return false;
  const fs::path rb = fs::canonical(b, ec);
  if (ec) return false;
  return std::ranges::equal(ra, rb);
}

// A leading "cd <folder> &&" dropped when the folder is the project's (or ".").
std::string without_cd(std::string command, const fs::path& folder) {
  if (!command.starts_with("cd ")) return command;
  const std::string_view rest = std::string_view(command).substr(3);
  std::string target;
  std::size_t after = 0;
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return command;
    target = std::string(rest.substr(1, close - 1));
    after = close + 1;
  } else {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return command;
    target = std::string(rest.substr(0, space));
    after = space;
  }
  const std::string_view tail = vok_core::text::trim_start_white_space(rest.substr(after));
  if (!tail.starts_with("&&")) return command;
  if (target != "." && !same_folder(target, folder)) return command;
  return std::string(vok_core::text::trim_white_space(tail.substr(2)));
}

// The command as one text, from a string or a list of words. None when it is absent, of another
// type or blank, and request() then cannot treat the call as a run.
std::optional<std::string> command_of(const json::Value& tool_call) {
  const json::Value* raw = member(tool_call, "rawInput");
  const json::Value* given = raw ? member(*raw, "command") : nullptr;
  if (!given) return std::nullopt;
  std::string command;
  if (given->is_array()) {
    std::vector<std::string> words;
    for (const json::Value& w : *given)
      if (w.is_string()) words.push_back(w.get<std::string>());
    const auto shell_name = [](const std::string& w) {
      // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole word is compared;
      // "/bin/bash" gives "bash".
      const std::string_view last = std::string_view(w).substr(w.rfind('/') + 1);
      return last == "sh" || last == "zsh" || last == "bash" || last == "dash";
    };
    // For a shell with a script, the script itself is the command: ["bash", "-lc", "ls -l"] gives
    // "ls -l".
    if (words.size() == 3 && shell_name(words[0]) && (words[1] == "-c" || words[1] == "-lc")) {
      command = words[2];
    } else {
      // Other lists are quoted word by word so that the bounds between words stay visible: ["rm",
      // "a b"] gives rm 'a b'.
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) command += ' ';
        command += shell_quote(words[i]);
      }
    }
  } else if (given->is_string()) {
    command = given->get<std::string>();
  } else {
    return std::nullopt;
  }
  std::string trimmed(vok_core::text::trim_white_space(command));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += between;
    out += parts[i];
  }
  return out;
}

}  // namespace

// An empty word becomes '' so that it is not lost. Within single quotes a shell takes everything
// literally except the quote itself, which is written by closing, escaping and reopening: it's
// gives 'it'\''s'.
std::string shell_quote(std::string_view word) {
  if (!word.empty() && std::ranges::all_of(word, shell_plain)) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// The path as seen from the folder, or none when it cannot be shown to lie inside. The file need
// not exist: with only src present, src/new/a.txt collects a.txt and new, resolves src, then
// appends new and a.txt again.
std::optional<std::string> relative(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path whole = path.is_absolute() ? path : folder / path;
  // A path that is itself a link is refused even when its target lies inside. Links among its
  // parent folders are resolved by canonical below and judged by where they lead.
  const fs::file_status link = fs::symlink_status(whole, ec);
  if (!ec && fs::is_symlink(link)) return std::nullopt;

  // The nearest ancestor that exists, resolved, with the missing names after it.
  fs::path resolved;
  std::vector<fs::path> missing;
  fs::path at = whole;
  for (;;) {
    resolved = fs::canonical(at, ec);
    if (!ec) break;
    const fs::path name = at.filename();
    // Below a missing folder, "." and ".." cannot be resolved on disk, and a trailing slash leaves
    // an empty name, so none of them is put back as a plain name.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    missing.push_back(name);
    const fs::path parent = at.parent_path();
    // The root is its own parent; without this check the loop would not end when even the root
    // fails to resolve.
    if (parent == at) return std::nullopt;
    at = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

  const fs::path base = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  auto b = base.begin();
  auto r = resolved.begin();
  // Comparing whole components keeps /work/project from passing as inside /work/proj, which a text
  // prefix would allow.
  for (; b != base.end(); ++b, ++r)
    if (r == resolved.end() || *r != *b) return std::nullopt;
  std::vector<std::string> rest;
  for (; r != resolved.end(); ++r) {
    if (*r == "..") return std::nullopt;
    if (r->empty()) continue;
    rest.push_back(r->string());
  }
  // The folder itself has no name relative to itself and counts as not inside.
  if (rest.empty()) return std::nullopt;
  return joined(rest, "/");
}

// Turns a tool call into one of three requests: a change with known paths, a run with a known
// command, or "program.other" for the rest. A null or odd tool call is accepted and ends up as
// "other". An edit without any path, or an execute without a command, lands there too.
ApprovalRequest request(const json::Value& tool_call, const fs::path& folder,
                        std::string_view label) {
  const std::string kind = text_member(tool_call, "kind").value_or("other");
  const std::string title = text_member(tool_call, "title").value_or("something");

  std::vector<std::string> paths;
  bool outside = false;
  // One path outside the folder marks the whole request as outside; it is shown as the agent gave
  // it.
  const auto add = [&](const std::string& given) {
    if (auto inside = client::relative(fs::path(given), folder)) {
      paths.push_back(std::move(*inside));
    } else {
      paths.push_back(given);
      outside = true;
    }
  };
  if (const json::Value* locations = member(tool_call, "locations");
      locations && locations->is_array())
    for (const json::Value& l : *locations)
      if (auto p = text_member(l, "path")) add(*p);
  const json::Value* raw = member(tool_call, "rawInput");
  const std::optional<std::string> file_path = raw ? text_member(*raw, "file_path") : std::nullopt;
  std::optional<std::string> vendor_path;
  if (const json::Value* meta = member(tool_call, "_meta"))
    if (const json::Value* vendor = member(*meta, kVendorTool))
      if (const json::Value* input = member(*vendor, "input"))
        vendor_path = text_member(*input, "path");
  if (file_path) add(*file_path);
  if (vendor_path) add(*vendor_path);
  // The same file is often named in several places. Sorting puts equal names together for unique,
  // and makes the grant class independent of the agent's order.
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  ApprovalRequest r;
  r.risk = vok_core::RiskTier::Mutate;
  const std::optional<std::string> command = command_of(tool_call);
  const bool change = kind == "edit" || kind == "move" || kind == "delete";
  if (change && !paths.empty()) {
    const std::string_view verb = kind == "edit" ? "Change" : kind == "move" ? "Move" : "Remove";
    const std::string_view word = kind == "edit" ? "changes" : kind == "move" ? "moves" : "removes";
    std::vector<std::string> lines;
    if (const json::Value* content = member(tool_call, "content"); content && content->is_array())
      for (const json::Value& c : *content)
        if (text_member(c, "type") == std::optional<std::string>("diff")) diff_lines(c, lines);
    // With 15 changed lines, 12 stay and "(3 more lines)" follows.
    if (lines.size() > kMaxDiffLines) {
      const std::size_t dropped = lines.size() - kMaxDiffLines;
      lines.resize(kMaxDiffLines);
      lines.push_back(fmt::format("  ({} more lines)", dropped));
    }
    r.action = "program.change";
    r.summary = fmt::format("{} {} it", label, word);
    r.preview = fmt::format("{} {}", verb, joined(paths, ", "));
    if (!lines.empty()) r.preview += "\n" + joined(lines, "\n");
    // Inside the project the class names the files, as in "program.change:a.txt b.txt", so it
    // differs for another set of files. With a path outside it is the bare class, and the request
    // is marked to be asked each time.
    r.grant_class = outside ? "program.change" : "program.change:" + joined(paths, " ");
    json::Value input = json::Value::object();
    input["paths"] = json::Value::array();
    for (const std::string& p : paths) input["paths"].push_back(p);
    r.input = std::move(input);
    r.ask_each_time = outside;
  } else if (kind == "execute" && command) {
    // Preview, grant class and input all use the shortened command, so "cd . && make" and "make"
    // come out as the same request.
    const std::string run = without_cd(*command, folder);
    r.action = "program.run";
    r.summary = fmt::format("{} runs it", label);
    r.preview = "Run " + run;
    r.grant_class = fmt::format("program.run:{}@.", run);
    json::Value input = json::Value::object();
    input["command"] = run;
    input["folder"] = ".";
    r.input = std::move(input);
  } else {
    r.action = "program.other";
    r.summary = fmt::format("{} asks for this", label);
    r.preview = title;
    r.grant_class = "program.other";
    json::Value input = json::Value::object();
    input["title"] = title;
    r.input = std::move(input);
    // Only a title chosen by the agent is known here, too little to tell one such request from
    // another.
    r.ask_each_time = true;
  }
  return r;
}

// Decides one request and builds the "outcome" that Conn::call sends back. A refusal is a normal
// outcome; an error ends the call, and then no answer goes to the agent.
std::expected<json::Value, AcpError> Turn::permission(
    const json::Value& params, const vok_orchestrate::core::worker::WorkerJob& job) {
  static const json::Value kNull;
  const json::Value* tool_call = member(params, "toolCall");
  const ApprovalRequest asked = request(tool_call ? *tool_call : kNull, folder_, label_);
  // In strict mode an unrecognized request stops the turn before the gate is asked.
  if (strict_ && asked.action != "program.run" && asked.action != "program.change")
    return std::unexpected(AcpError::UnrecognizedPermission{asked.preview});

  bool allowed = false;
  // A job that acts alone skips the gate only for changes wholly inside the folder; runs and
  // outside paths still go to it. With no gate, everything else stays denied.
  if (asked.action == "program.change" && job.acts_alone && !asked.ask_each_time) {
    allowed = true;
  } else if (job.gate) {
    const std::optional<ApprovalDecision> decided = job.gate->check(asked, job.cancel);
    // No decision means the wait was cancelled, which is not the same as a denial.
    if (!decided) return std::unexpected(AcpError::Cancelled{});
    allowed = *decided != ApprovalDecision::Deny;
  }

  const json::Value* options = member(params, "options");
  // The first option whose kind fits, in the agent's order; options without a text kind are passed
  // over.
  const auto first = [&](auto&& fits) -> const json::Value* {
    if (!options || !options->is_array()) return nullptr;
    for (const json::Value& o : *options)
      if (const auto k = text_member(o, "kind"); k && fits(*k)) return &o;
    return nullptr;
  };
  const json::Value* chosen = nullptr;
  // Only a one-time permission is ever chosen. When the agent offers none, even an allowed request
  // falls through to the rejections below.
  if (allowed) chosen = first([](const std::string& k) { return k == "allow_once"; });
  if (!chosen) chosen = first([](const std::string& k) { return k == "reject_once"; });
  // Takes a lasting rejection, such as "reject_always", only when there is no one-time one.
  if (!chosen) chosen = first([](const std::string& k) { return k.starts_with("reject"); });
  json::Value outcome = json::Value::object();
  // No fitting option is left, so the answer is "cancelled", which grants nothing.
  if (!chosen) {
    outcome["outcome"] = "cancelled";
    return outcome;
  }
  outcome["outcome"] = "selected";
  const json::Value* id = member(*chosen, "optionId");
  outcome["optionId"] = id ? *id : json::Value();
  return outcome;
}

}  // namespace vok_acp::client
