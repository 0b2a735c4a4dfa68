// The structural check of diagram sources, from tables of sources and the exact issues.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vok_tools/diagram/validate.hpp"

namespace {

using vok_tools::diagram::model::DiagramIssue;
using vok_tools::diagram::model::DiagramKind;
using vok_tools::diagram::model::validate;
using Issues = std::vector<DiagramIssue>;

// One source and all issues expected for it, in the order they are reported. Line numbers start at
// 1 and count blank and comment lines; 0 marks an issue about the whole diagram.
struct Case {
  DiagramKind kind;
  std::string source;
  Issues issues;
};

// A wrong count doesn't end the check: the issues both lists have are still compared one by one,
// and the source is printed to tell the cases apart. The shorter length bounds the loop, so
// neither list is read past its end.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Issues found = validate(c.kind, c.source);
    EXPECT_EQ(found.size(), c.issues.size()) << c.source;
    for (std::size_t i = 0; i < std::min(found.size(), c.issues.size()); ++i) {
      EXPECT_EQ(found[i].message, c.issues[i].message) << c.source;
      EXPECT_EQ(found[i].line, c.issues[i].line) << c.source;
    }
  }
}

constexpr auto F = DiagramKind::Flowchart;
constexpr auto Seq = DiagramKind::Sequence;
constexpr auto Cls = DiagramKind::Class;
constexpr auto St = DiagramKind::State;
constexpr auto Er = DiagramKind::Er;

TEST(DiagramValidate, SizeLimit) {
  // The padding lands in a trailing "%%" comment, so the source grows to exactly 65536 bytes
  // without adding a node or an edge. That size still passes and one byte more does not.
  std::string at_limit = "flowchart TD\nA --> B\n%%";
  at_limit.resize(65536, 'x');
  EXPECT_TRUE(validate(F, at_limit).empty());
  const Issues over = validate(F, at_limit + "x");
  EXPECT_EQ(over, (Issues{{"the source is 65537 bytes; the limit is 65536", 0}}));
  // Nothing else is examined: a broken source over the limit gets the size issue alone.
  EXPECT_EQ(validate(Seq, std::string(70000, '(')),
            (Issues{{"the source is 70000 bytes; the limit is 65536", 0}}));
}

TEST(DiagramValidate, WholeDiagramSteps) {
  // Two messages tell a known type that doesn't fit from a first word that is no type at all.
  // Directions are compared with their letter case, so "lr" is refused. Old spellings are accepted
  // where they name the same type: "graph" for a flowchart, "stateDiagram" for a state diagram.
  expect_cases({
      {F, "", {{"the diagram is empty", 0}}},
      {F, "\n  \n%% note\n%%{init: {}}%%\n", {{"the diagram is empty", 0}}},
      {F, "flowchart TD", {{"the diagram has a header and nothing else", 0}}},
      {F, "\n%% c\n  graph TD  \n\n", {{"the diagram has a header and nothing else", 0}}},
      {DiagramKind::Component, "graph LR\nA --> B", {}},
      {DiagramKind::Component,
       "\n%% x\nflowchart lr\nA --> B",
       {{"unknown direction `lr` (use TB, TD, BT, RL or LR)", 3}}},
      {DiagramKind::Component,
       "sequenceDiagram\nA --> B\n-->B",
       {{"a component diagram is written as `flowchart`, not `sequenceDiagram`", 1},
        {"an edge has no node on its left", 3}}},
      {DiagramKind::Architecture,
       "journey up\nA --> B",
       {{"the first line must declare the diagram type (`flowchart` for a architecture diagram)",
         1},
        {"unknown direction `up` (use TB, TD, BT, RL or LR)", 1}}},
      {St, "stateDiagram\n[*] --> Idle", {}},
      {St,
       "graph TD\n[*] --> Idle",
       {{"a state diagram is written as `stateDiagram-v2`, not `graph`", 1}}},
      {Er, "erDiagram\r\nA ||--o{ B : has\r\n", {}},
      {Cls,
       "sequence\nA <|-- B",
       {{"the first line must declare the diagram type (`classDiagram` for a class diagram)", 1}}},
      {Seq, "sequenceDiagram", {{"the diagram has a header and nothing else", 0}}},
  });
}

// These checks apply to every diagram type and come before the type's own rules. Brackets are
// matched within one line as a stack: in "A([x)]" the ")" meets an open "[" and is unexpected.
// With several left open the innermost is named, so "A{ --> B(" reports the "(".
TEST(DiagramValidate, BracketsQuotesAndCallbacks) {
  // Brackets inside quotes don't count, and an open quote is reported in place of the bracket
  // around it. One "{" at the end of a line may stay open because it starts a body, which is why
  // "class Shape {" passes and "class Shape {{" doesn't. "javascript:" is refused in any letter
  // case and even within message text, while a click with a plain link passes.
  expect_cases({
      {F, "flowchart TD\nA[Label (x)] --> B", {}},
      {F, "flowchart TD\nA[Label --> B", {{"`[` is not closed", 2}}},
      {F, "flowchart TD\nA --> B]", {{"unexpected `]`", 2}}},
      {F, "flowchart TD\nA([x)] --> B", {{"unexpected `)`", 2}}},
      {F, "flowchart TD\nA[\"x\"] --> B[\"y]", {{"a quote is not closed", 2}}},
      {F, "flowchart TD\nA[\"x\"] --> B[\"", {{"a quote is not closed", 2}}},
      {F, "flowchart TD\nA[\"a ] ( b\"] --> B", {}},
      {F, "flowchart TD\nA --> B((x)", {{"`(` is not closed", 2}}},
      {F, "flowchart TD\nA{ --> B(", {{"`(` is not closed", 2}}},
      {F,
       "flowchart TD\nclick A call run()",
       {{"interactive callbacks are not allowed in a stored diagram", 2}}},
      {F,
       "flowchart TD\nA --> B\nclick B \"JavaScript:alert(1)\"",
       {{"interactive callbacks are not allowed in a stored diagram", 3}}},
      {F, "flowchart TD\nclick A href \"https://example.com\"", {}},
      {Seq,
       "sequenceDiagram\nA->>B: see javascript:x",
       {{"interactive callbacks are not allowed in a stored diagram", 2}}},
      {Cls,
       "classDiagram\nclick Shape call back()",
       {{"interactive callbacks are not allowed in a stored diagram", 2}}},
      // Rule a decides before rule b: one issue per line.
      {F, "flowchart TD\nclick A call run(", {{"`(` is not closed", 2}}},
      // A lone `}` is not a bracket fault; the type's own rule reports it.
      {Cls, "classDiagram\n}", {{"`}` without an open class", 2}}},
      {F, "flowchart TD\n}", {{"expected a node, an edge or a statement, found `}`", 2}}},
      {Cls, "classDiagram\nclass Shape {\n}", {}},
      {Cls, "classDiagram\nclass Shape {{", {{"`{` is not closed", 2}}},
  });
}

// An edge line is split at its arrows and each part is checked from left to right. In "A --> -->
// B" the middle part is empty, which counts as an edge without a right node. Nodes joined by "&"
// are checked one at a time, so "B & C# & D" names only "C#".
TEST(DiagramValidate, Flowchart) {
  // Only the first word of a part has to be an id, so "A b --> C" and "hello world!" pass, while
  // "[x]" has no id in front of its shape. Subgraphs still open at the end are reported after the
  // issues of the lines, at the line that opened them and in the order of opening. An "end" closes
  // the innermost one.
  expect_cases({
      {F,
       "flowchart LR\n"
       "  %% a comment\n"
       "  A[Start] -->|yes| B{Ok?}\n"
       "  B -- no --> C((Stop))\n"
       "  A & B --> C\n"
       "  A b --> C\n"
       "  D:::warn\n"
       "  subgraph one [The one]\n"
       "    direction TB\n"
       "    E --- F\n"
       "  end\n"
       "  classDef warn fill:#f00\n"
       "  class A warn\n"
       "  style A fill:#fff\n"
       "  linkStyle 0 stroke:#f00\n"
       "  accTitle: a title\n"
       "  G\n",
       {}},
      {F, "flowchart TD\n--> B", {{"an edge has no node on its left", 2}}},
      {F, "flowchart TD\nA -->", {{"an edge has no node on its right", 2}}},
      {F, "flowchart TD\nA --> --> B", {{"an edge has no node on its right", 2}}},
      {F, "flowchart TD\nA# --> B", {{"`A#` is not a node id", 2}}},
      {F, "flowchart TD\nA --> B & C# & D", {{"`C#` is not a node id", 2}}},
      {F, "flowchart TD\nA & --> B", {{"`` is not a node id", 2}}},
      {F, "flowchart TD\nhello world!", {}},
      {F, "flowchart TD\n#x", {{"expected a node, an edge or a statement, found `#x`", 2}}},
      {F, "flowchart TD\n[x]", {{"expected a node, an edge or a statement, found `[x]`", 2}}},
      {F, "flowchart TD\nsubgraph", {{"`subgraph` needs an id or a title", 2}}},
      {F, "flowchart TD\nend", {{"`end` without a `subgraph`", 2}}},
      {F,
       "flowchart TD\nsubgraph a\nsubgraph b\nA --> B\nend\n#\n",
       {{"expected a node, an edge or a statement, found `#`", 6},
        {"`subgraph` is never closed", 2}}},
      {F,
       "flowchart TD\nsubgraph a\nA\n\nsubgraph b\nB\n",
       {{"`subgraph` is never closed", 2}, {"`subgraph` is never closed", 5}}},
      // Each line gives at most one issue: the first failing part.
      {F, "flowchart TD\n--> B# -->", {{"an edge has no node on its left", 2}}},
      {F,
       "flowchart TD\nA# --> B#\n#y\nC",
       {{"`A#` is not a node id", 2}, {"expected a node, an edge or a statement, found `#y`", 3}}},
  });
}

// A message is found by an arrow in front of the first colon, then needs a sender, a receiver and
// the colon. The activation marks "+" and "-" aren't part of the name, so "A->> +-: hi" has an
// empty receiver. Block words such as "else" need an open block, and the word "note" may be in any
// letter case.
TEST(DiagramValidate, Sequence) {
  // The ")" of "-)" and "--)" is skipped in the bracket check. In "A(-)B: x" that leaves the "("
  // without a partner, so it is reported as not closed, and in "A-)B: x)" only the second ")" is
  // unexpected. A flowchart has no such arrow, so the same text fails there. As with subgraphs,
  // "end" closes the innermost block: with "alt" and "loop" open, "alt" remains.
  expect_cases({
      {Seq,
       "sequenceDiagram\n"
       "  autonumber\n"
       "  title Login\n"
       "  participant A as Alice\n"
       "  actor Bob\n"
       "  Alice->>+Bob: hi\n"
       "  Bob-->>-Alice: hello\n"
       "  alt ok\n"
       "    A-)B: async\n"
       "  else fails\n"
       "    A-xB: lost\n"
       "  end\n"
       "  loop every minute\n"
       "    opt maybe\n"
       "      A<<->>B: both\n"
       "    end\n"
       "  end\n"
       "  par one\n  A->B: x\n  and two\n  A-->B: y\n  end\n"
       "  critical c\n  A--)B: z\n  option o\n  A--xB: w\n  end\n"
       "  Note left of A: note\n"
       "  NOTE over A,B: both\n"
       "  note right of B: r\n"
       "  activate A\n  deactivate A\n  create participant C\n  destroy C\n",
       {}},
      {Seq, "sequenceDiagram\nA->>B: x\nelse", {{"`else` outside a block", 3}}},
      // The parenthesis of an asynchronous arrow is no bracket; others still count.
      {Seq, "sequenceDiagram\nA-)B: x (y)\nA--)B: x\nA-)B: x)", {{"unexpected `)`", 4}}},
      {Seq, "sequenceDiagram\nA(-)B: x", {{"`(` is not closed", 2}}},
      {F, "flowchart TD\nA-)B", {{"unexpected `)`", 2}}},
      {Seq,
       "sequenceDiagram\nand\noption",
       {{"`and` outside a block", 2}, {"`option` outside a block", 3}}},
      {Seq, "sequenceDiagram\nend", {{"`end` without a block", 2}}},
      {Seq, "sequenceDiagram\nparticipant", {{"`participant` needs a name", 2}}},
      {Seq, "sequenceDiagram\nactor    as Alice", {}},
      {Seq, "sequenceDiagram\nactor  x as  ", {}},
      {Seq, "sequenceDiagram\nactivate", {{"`activate` needs a participant", 2}}},
      {Seq, "sequenceDiagram\nNote over Alice", {{"a note needs `: text`", 2}}},
      {Seq,
       "sequenceDiagram\nNote above A: x",
       {{"a note is `Note left of|right of|over <participant>: text`", 2}}},
      {Seq, "sequenceDiagram\nAlice->>Bob", {{"a message needs `: text` after the receiver", 2}}},
      {Seq, "sequenceDiagram\n->>Bob: hi", {{"a message needs a sender and a receiver", 2}}},
      {Seq, "sequenceDiagram\nA->> +-: hi", {{"a message needs a sender and a receiver", 2}}},
      {Seq,
       "sequenceDiagram\nAlice says hi",
       {{"expected a message (`A->>B: text`), a participant or a block, found `Alice says hi`",
         2}}},
      // The arrow is looked for before the colon only.
      {Seq,
       "sequenceDiagram\nA: B->>C",
       {{"expected a message (`A->>B: text`), a participant or a block, found `A: B->>C`", 2}}},
      {Seq, "sequenceDiagram\nalt x\nloop y\nA->>B: z\nend", {{"`alt` is never closed", 2}}},
      {Seq,
       "sequenceDiagram\nrect rgb(0,0,0)\nbox Aqua\nbreak\ncritical\n",
       {{"`rect` is never closed", 2},
        {"`box` is never closed", 3},
        {"`break` is never closed", 4},
        {"`critical` is never closed", 5}}},
  });
}

TEST(DiagramValidate, Class) {
  // Quoted multiplicities are no class names: "A "1" --> "*"" has nothing left on its right side.
  // A member line needs a single word in front of the colon, with or without a space before it, so
  // "my animal : x" is refused.
  expect_cases({
      {Cls,
       "classDiagram\n"
       "  direction LR\n"
       "  class Animal {\n"
       "    +String name\n"
       "    +eat() void\n"
       "    ?? anything goes\n"
       "  }\n"
       "  class Duck\n"
       "  Animal <|-- Duck\n"
       "  Customer \"1\" --> \"*\" Ticket : buys\n"
       "  Animal : +int age\n"
       "  Animal: +isMammal()\n"
       "  <<interface>> Shape\n"
       "  note for Duck \"quacks\"\n"
       "  namespace Zoo {\n"
       "    class Keeper {\n"
       "  }\n"
       "  namespace Empty\n"
       "  cssClass \"Duck\" styled\n"
       "  A ..> B\n  A .. B\n  A *-- B\n  A --* B\n  A o-- B\n  A --o B\n  A <-- B\n"
       "  A --> B\n  A ..|> B\n  A <|.. B\n  A <.. B\n  A -- B\n  A --|> B\n",
       {}},
      {Cls, "classDiagram\nclass", {{"`class` needs a name", 2}}},
      {Cls, "classDiagram\nclass {", {{"`class` needs a name", 2}}},
      {Cls, "classDiagram\nclass A{\n}\n}", {{"`}` without an open class", 4}}},
      {Cls, "classDiagram\n<|-- Duck", {{"a relationship needs a class on each side", 2}}},
      {Cls, "classDiagram\nA \"1\" --> \"*\"", {{"a relationship needs a class on each side", 2}}},
      {Cls,
       "classDiagram\nAnimal eats",
       {{"expected a class, a member (`Name : member`) or a relationship, found `Animal eats`",
         2}}},
      {Cls,
       "classDiagram\nmy animal : x",
       {{"expected a class, a member (`Name : member`) or a relationship, found `my animal : x`",
         2}}},
      {Cls, "classDiagram\nclass A {\nnamespace N {\n", {{"`class` is never closed", 2}}},
      {Cls, "classDiagram\nnamespace N {\nclass A {\n}\nclass B {\n}\n", {}},
  });
}

// The label behind the colon is cut off before the sides of a transition are checked, so "A --> :
// x" has no target. A state name may stand alone on a line, but "[*]" may not, as it has meaning
// only within a transition. Text between a note without a colon and its "end note" is free.
TEST(DiagramValidate, State) {
  expect_cases({
      {St,
       "stateDiagram-v2\n"
       "  [*] --> Idle\n"
       "  Idle --> Busy : start\n"
       "  Busy\n"
       "  Busy : working\n"
       "  state Busy {\n"
       "    [*] --> Working\n"
       "    --\n"
       "    Working --> [*]\n"
       "  }\n"
       "  state \"Long name\" as Long\n"
       "  state fork_state <<fork>>\n"
       "  note right of Idle : waits\n"
       "  note left of Busy\n  text\n  end note\n"
       "  classDef hot fill:red\n  class Busy hot\n  direction LR\n",
       {}},
      {St,
       "stateDiagram-v2\n[*]",
       {{"expected a transition (`A --> B`), a state or a block, found `[*]`", 2}}},
      {St, "stateDiagram-v2\n--> B", {{"a transition needs a state on each side", 2}}},
      {St, "stateDiagram-v2\nA --> : x", {{"a transition needs a state on each side", 2}}},
      {St, "stateDiagram-v2\nstate", {{"`state` needs a name", 2}}},
      {St, "stateDiagram-v2\nstate {\n}", {}},
      {St, "stateDiagram-v2\n}", {{"`}` without an open state", 2}}},
      {St, "stateDiagram-v2\nstate A {\nstate B {\n}\n", {{"`state` is never closed", 2}}},
  });
}

// The braces in a relation such as "||--o{" are cardinalities, not blocks. Without an exemption
// every such line would fail the bracket check that runs first.
TEST(DiagramValidate, EntityRelation) {
  // An attribute needs at least two words, a type and a name. Bodies don't nest, so "x {" inside
  // CUSTOMER passes as an attribute and the next "}" closes CUSTOMER. Between two entities the
  // second word is the one quoted as a wrong relationship: in "CUSTOMER -- ORDER : x" it is "--".
  expect_cases({
      {Er,
       "erDiagram\n"
       "  CUSTOMER ||--o{ ORDER : places\n"
       "  ORDER ||--|{ LINE-ITEM : contains\n"
       "  CUSTOMER }|..|{ DELIVERY-ADDRESS : uses\n"
       "  CUSTOMER {\n"
       "    string name\n"
       "    string id PK \"the key\"\n"
       "    x {\n"
       "  }\n"
       "  PRODUCT\n"
       "  title Orders\n",
       {}},
      {Er, "erDiagram\nCUSTOMER ||--o{ ORDER", {{"a relationship needs `: label`", 2}}},
      {Er,
       "erDiagram\nCUSTOMER -- ORDER : x",
       {{"`--` is not a relationship (for example `||--o{` or `}|..|{`)", 2}}},
      {Er, "erDiagram\nCUSTOMER {\nname\n}", {{"an attribute is `type name`", 3}}},
      {Er, "erDiagram\n}", {{"`}` without an open entity", 2}}},
      {Er, "erDiagram\nA {\n", {{"`entity` is never closed", 2}}},
      {Er,
       "erDiagram\nCUSTOMER ORDER",
       {{"expected an entity or a relationship, found `CUSTOMER ORDER`", 2}}},
      {Er, "erDiagram\nCUSTOMER: x", {}},
      // The exemption from bracket balancing holds only for a cardinality second word.
      {Er, "erDiagram\nCUSTOMER |{--o{ ORDER : x", {{"`{` is not closed", 2}}},
  });
}

TEST(DiagramValidate, ManyBadLinesStayLinear) {
  // Every line of a large source is bad; the check reports each once and stays fast.
  std::string source = "flowchart TD\n";
  while (source.size() < 65000) source += "A --> B --> # & ( --> \"x\" -->|y| ]\n";
  // A steady clock can't jump when the system time is set, so the measured span is only the time
  // of the call.
  const auto start = std::chrono::steady_clock::now();
  const Issues issues = validate(F, source);
  const auto took = std::chrono::steady_clock::now() - start;
  // Each source line ends in a newline, so their number is the number of lines. The header is the
  // one good line, hence minus one. The source stays a little above 65000 bytes, below the 65536
  // limit; above it the size issue would be the only one.
  EXPECT_EQ(issues.size(), std::count(source.begin(), source.end(), '\n') - 1);
  // The bound is loose on purpose of being stable on slow machines, yet work that grows with the
  // square of the source size would risk passing it.
  EXPECT_LT(took, std::chrono::seconds(2));
  // 65000 open brackets on one line still give a single issue, as a line is reported at most once
  // by the bracket check.
  std::string one_line = "flowchart TD\n" + std::string(65000, '[');
  EXPECT_EQ(validate(F, one_line), (Issues{{"`[` is not closed", 2}}));
}

}  // namespace
