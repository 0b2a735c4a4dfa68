// The structural check of diagram sources (see validate.hpp).
//
// Every significant line (trimmed, not blank, not a "%%" comment) after the type line goes
// through three rules in turn, and the first that fails gives the line's one issue:
//   a. brackets and quotes balance;
//   b. no interactive callback;
//   c. the line is something the diagram's Mermaid type allows.
// Blocks (subgraph, alt/loop/..., class and namespace bodies, composite states, entity
// bodies) are kept on a stack; blocks still open at the end are reported outermost first.
// The message texts are what the model reads to repair its source; keep them stable.
#include "vok_tools/diagram/validate.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "diagram/scan.hpp"
#include "vok_tools/diagram/text.hpp"

namespace vok_tools::diagram::model {

namespace {

using Issue = std::optional<std::string>;

using scan::ascii_lower;
using scan::is_one_of;

// The text before the first occurrence of `separator`, or the whole text.
std::string_view before(std::string_view s, std::string_view separator) {
  return s.substr(0, std::min(s.size(), s.find(separator)));
}

// Rule a: brackets pair up and quotes close outside quoted text. The byte at `skip` (the
// parenthesis of an asynchronous message arrow) is not a bracket.
Issue check_brackets(std::string_view line, std::size_t skip) {
  bool quoted = false;
  std::string open;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (i == skip) continue;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    switch (c) {
      case '(':
      case '[':
      case '{':
        open.push_back(c);
        break;
      case ')':
      case ']':
      case '}': {
        const char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (open.empty() || open.back() != opener) return fmt::format("unexpected `{}`", c);
        open.pop_back();
        break;
      }
      default:
        break;
    }
  }
  if (quoted) return std::string("a quote is not closed");
  // A line that ends by opening one brace opens a block (`class Shape {`).
  if (open.empty() || (open == "{" && line.ends_with('{'))) return std::nullopt;
  return fmt::format("`{}` is not closed", open.back());
}

// Rule b: stored diagrams carry no script links or click callbacks.
Issue check_callbacks(std::string_view line) {
  const std::string lower = ascii_lower(line);
  if (lower.find("javascript:") != std::string::npos ||
      (lower.starts_with("click ") && lower.find(" call ") != std::string::npos))
    return std::string("interactive callbacks are not allowed in a stored diagram");
  return std::nullopt;
}

// The arrow of a sequence message: the first of these tokens, in this order, found in the
// text before the line's first colon. Its position is npos when there is none.
struct Arrow {
  std::string_view token;
  std::size_t at = std::string_view::npos;
};

Arrow message_arrow(std::string_view head) {
  for (std::string_view token :
       {"<<-->>", "<<->>", "-->>", "->>", "-->", "->", "--x", "-x", "--)", "-)"})
    if (const std::size_t at = head.find(token); at != std::string_view::npos) return {token, at};
  return {};
}

struct Block {
  std::size_t line;
  std::string_view keyword;  // always one of the fixed keywords below
};

class Checker {
 public:
  explicit Checker(DiagramKind kind) : kind_(kind), type_(mermaid_type(kind)) {}

  void type_line(std::string_view line, std::size_t number);
  void line(std::string_view line, std::size_t number);
  std::vector<DiagramIssue> finish(bool header_only);

 private:
  Issue rules(std::string_view line, std::size_t number);
  Issue flowchart(std::string_view line, std::size_t number);
  Issue sequence(std::string_view line, std::size_t number);
  Issue class_diagram(std::string_view line, std::size_t number);
  Issue state(std::string_view line, std::size_t number);
  Issue entity_relation(std::string_view line, std::size_t number);

  // Closes the innermost block; false when none is open.
  bool close() {
    if (blocks_.empty()) return false;
    blocks_.pop_back();
    return true;
  }

  DiagramKind kind_;
  MermaidType type_;
  std::vector<Block> blocks_;
  std::vector<DiagramIssue> issues_;
};

void Checker::type_line(std::string_view line, std::size_t number) {
  const auto found = of_header(line);
  const std::string_view header = header_word(type_);
  if (!found) {
    issues_.push_back({fmt::format("the first line must declare the diagram type (`{}` for a {} "
                                   "diagram)",
                                   header, name(kind_)),
                       number});
  } else if (*found != type_) {
    issues_.push_back({fmt::format("a {} diagram is written as `{}`, not `{}`", name(kind_), header,
                                   scan::first_word(line)),
                       number});
  }
  if (type_ == MermaidType::Flowchart) {
    const std::string_view direction = scan::word_at(line, 1);
    if (!direction.empty() && !is_one_of(direction, {"TB", "TD", "BT", "RL", "LR"}))
      issues_.push_back(
          {fmt::format("unknown direction `{}` (use TB, TD, BT, RL or LR)", direction), number});
  }
}

void Checker::line(std::string_view line, std::size_t number) {
  if (Issue issue = rules(line, number)) issues_.push_back({std::move(*issue), number});
}

Issue Checker::rules(std::string_view line, std::size_t number) {
  // A lone `}` closes a block, and an entity relationship's cardinality (`||--o{`) holds
  // braces that never pair: rule a does not apply to either.
  const bool exempt = line == "}" || (type_ == MermaidType::EntityRelation &&
                                      is_er_relation(scan::word_at(line, 1)));
  // The asynchronous arrows `-)` and `--)` end in a parenthesis that opens nothing.
  std::size_t skip = std::string_view::npos;
  if (type_ == MermaidType::Sequence) {
    const Arrow arrow = message_arrow(before(line, ":"));
    if (arrow.token.ends_with(')')) skip = arrow.at + arrow.token.size() - 1;
  }
  if (!exempt)
    if (Issue issue = check_brackets(line, skip)) return issue;
  if (Issue issue = check_callbacks(line)) return issue;
  switch (type_) {
    case MermaidType::Flowchart:
      return flowchart(line, number);
    case MermaidType::Sequence:
      return sequence(line, number);
    case MermaidType::Class:
      return class_diagram(line, number);
    case MermaidType::State:
      return state(line, number);
    case MermaidType::EntityRelation:
      return entity_relation(line, number);
  }
  return std::nullopt;
}

Issue Checker::flowchart(std::string_view line, std::size_t number) {
  const std::string_view word = scan::first_word(line);
  if (word == "end") {
    if (!close()) return std::string("`end` without a `subgraph`");
    return std::nullopt;
  }
  if (word == "subgraph") {
    if (scan::word_at(line, 1).empty()) return std::string("`subgraph` needs an id or a title");
    blocks_.push_back({number, "subgraph"});
    return std::nullopt;
  }
  if (is_one_of(word, {"class", "style", "click", "title", "classDef", "direction", "linkStyle",
                       "accTitle:", "accDescr:"}))
    return std::nullopt;

  const std::vector<std::string> parts = flowchart_line(line);
  if (parts.size() == 1) {
    if (!is_ident(node_id(without_shapes_and_labels(line))))
      return fmt::format("expected a node, an edge or a statement, found `{}`", line);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty())
      return std::string(i == 0 ? "an edge has no node on its left"
                                : "an edge has no node on its right");
    std::size_t start = 0;
    while (true) {
      const std::size_t amp = part.find('&', start);
      const std::string_view piece =
          part.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!is_ident(node_id(piece))) return fmt::format("`{}` is not a node id", scan::trim(piece));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return std::nullopt;
}

Issue Checker::sequence(std::string_view line, std::size_t number) {
  const std::string_view word = scan::first_word(line);
  for (std::string_view opener : {"alt", "opt", "par", "box", "loop", "rect", "break", "critical"})
    if (word == opener) {
      blocks_.push_back({number, opener});
      return std::nullopt;
    }
  if (is_one_of(word, {"and", "else", "option"})) {
    if (blocks_.empty()) return fmt::format("`{}` outside a block", word);
    return std::nullopt;
  }
  if (word == "end") {
    if (!close()) return std::string("`end` without a block");
    return std::nullopt;
  }
  if (word == "participant" || word == "actor") {
    const std::string_view rest = scan::trim(line.substr(word.size()));
    if (scan::trim(before(rest, " as ")).empty()) return fmt::format("`{}` needs a name", word);
    return std::nullopt;
  }
  if (is_one_of(word, {"create", "destroy", "activate", "deactivate"})) {
    if (scan::word_at(line, 1).empty()) return fmt::format("`{}` needs a participant", word);
    return std::nullopt;
  }
  if (is_one_of(word, {"autonumber", "title", "accTitle:", "accDescr:"})) return std::nullopt;

  if (ascii_lower(word) == "note") {
    // The first word is "note" in some letter case, so the place comes after four bytes.
    const std::string place = ascii_lower(scan::trim_start(line.substr(4)));
    if (!place.starts_with("left of") && !place.starts_with("right of") &&
        !place.starts_with("over"))
      return std::string("a note is `Note left of|right of|over <participant>: text`");
    if (line.find(':') == std::string_view::npos) return std::string("a note needs `: text`");
    return std::nullopt;
  }

  const std::string_view head = before(line, ":");
  const Arrow arrow = message_arrow(head);
  if (arrow.at == std::string_view::npos)
    return fmt::format("expected a message (`A->>B: text`), a participant or a block, found `{}`",
                       line);
  if (line.find(':') == std::string_view::npos)
    return std::string("a message needs `: text` after the receiver");
  const std::string_view sender = scan::trim(head.substr(0, arrow.at));
  std::string_view receiver = scan::trim(head.substr(arrow.at + arrow.token.size()));
  receiver =
      scan::trim(receiver.substr(std::min(receiver.size(), receiver.find_first_not_of("+-"))));
  if (sender.empty() || receiver.empty())
    return std::string("a message needs a sender and a receiver");
  return std::nullopt;
}

Issue Checker::class_diagram(std::string_view line, std::size_t number) {
  if (line == "}") {
    if (!close()) return std::string("`}` without an open class");
    return std::nullopt;
  }
  // Members and namespace contents are not examined; a class inside a namespace therefore
  // opens no block of its own, and its `}` closes the namespace.
  if (!blocks_.empty()) return std::nullopt;
  const std::string_view word = scan::first_word(line);
  if (word == "class") {
    const std::string_view class_name = scan::word_at(line, 1);
    if (class_name.empty() || class_name == "{") return std::string("`class` needs a name");
    if (line.ends_with('{')) blocks_.push_back({number, "class"});
    return std::nullopt;
  }
  if (word == "namespace") {
    if (line.ends_with('{')) blocks_.push_back({number, "namespace"});
    return std::nullopt;
  }
  if (is_one_of(word, {"note", "style", "title", "classDef", "cssClass", "direction"}) ||
      line.starts_with("<<"))
    return std::nullopt;

  const std::string_view head = before(line, " : ");
  for (std::string_view token : {"<|--", "--|>", "*--", "--*", "o--", "--o", "<--", "-->", "..|>",
                                 "<|..", "..>", "<..", "--", ".."}) {
    const std::size_t at = head.find(token);
    if (at == std::string_view::npos) continue;
    if (class_side(head.substr(0, at)).empty() ||
        class_side(head.substr(at + token.size())).empty())
      return std::string("a relationship needs a class on each side");
    return std::nullopt;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_ident(scan::trim(line.substr(0, colon))))
    return fmt::format("expected a class, a member (`Name : member`) or a relationship, found `{}`",
                       line);
  return std::nullopt;
}

Issue Checker::state(std::string_view line, std::size_t number) {
  if (line == "}") {
    if (!close()) return std::string("`}` without an open state");
    return std::nullopt;
  }
  const std::string_view word = scan::first_word(line);
  if (word == "state") {
    // The block opens before the name is checked, so its `}` still pairs.
    if (line.ends_with('{')) blocks_.push_back({number, "state"});
    if (scan::word_at(line, 1).empty()) return std::string("`state` needs a name");
    return std::nullopt;
  }
  if (is_one_of(word, {"--", "end", "note", "class", "title", "classDef", "direction"}))
    return std::nullopt;

  const std::string_view head = before(line, ":");
  if (const std::size_t at = head.find("-->"); at != std::string_view::npos) {
    if (scan::trim(head.substr(0, at)).empty() || scan::trim(head.substr(at + 3)).empty())
      return std::string("a transition needs a state on each side");
    return std::nullopt;
  }
  if (!is_ident(scan::trim(head)))
    return fmt::format("expected a transition (`A --> B`), a state or a block, found `{}`", line);
  return std::nullopt;
}

Issue Checker::entity_relation(std::string_view line, std::size_t number) {
  if (line == "}") {
    if (!close()) return std::string("`}` without an open entity");
    return std::nullopt;
  }
  if (!blocks_.empty()) {
    if (scan::count_words(line, 2) < 2) return std::string("an attribute is `type name`");
    return std::nullopt;
  }
  if (line.ends_with('{')) {
    blocks_.push_back({number, "entity"});
    return std::nullopt;
  }
  if (is_one_of(scan::first_word(line), {"title", "style", "classDef", "direction"}))
    return std::nullopt;

  const std::size_t colon = line.find(':');
  const std::string_view head =
      colon == std::string_view::npos ? line : scan::trim(line.substr(0, colon));
  if (scan::count_words(head, 3) >= 3) {
    const std::string_view cardinality = scan::word_at(head, 1);
    if (!is_er_relation(cardinality))
      return fmt::format("`{}` is not a relationship (for example `||--o{{` or `}}|..|{{`)",
                         cardinality);
    if (colon == std::string_view::npos) return std::string("a relationship needs `: label`");
    return std::nullopt;
  }
  if (!is_ident(head)) return fmt::format("expected an entity or a relationship, found `{}`", line);
  return std::nullopt;
}

std::vector<DiagramIssue> Checker::finish(bool header_only) {
  if (header_only) issues_.push_back({"the diagram has a header and nothing else", 0});
  for (const Block& block : blocks_)
    issues_.push_back({fmt::format("`{}` is never closed", block.keyword), block.line});
  return std::move(issues_);
}

}  // namespace

std::vector<DiagramIssue> validate(DiagramKind kind, std::string_view source) {
  if (source.size() > kMaxSourceBytes)
    return {{fmt::format("the source is {} bytes; the limit is {}", source.size(), kMaxSourceBytes),
             0}};
  Checker checker(kind);
  scan::Lines lines(source);
  std::string_view raw;
  std::size_t number = 0;
  bool have_type_line = false;
  bool header_only = true;
  while (lines.next(raw)) {
    ++number;
    const std::string_view line = scan::trim(raw);
    if (line.empty() || line.starts_with("%%")) continue;
    if (!have_type_line) {
      checker.type_line(line, number);
      have_type_line = true;
    } else {
      header_only = false;
      checker.line(line, number);
    }
  }
  if (!have_type_line) return {{"the diagram is empty", 0}};
  return checker.finish(header_only);
}

}  // namespace vok_tools::diagram::model
