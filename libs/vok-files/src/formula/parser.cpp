// The formula parser: precedence climbing over the lexer's tokens into an index tree.
#include "vok_files/formula/parser.hpp"

#include <algorithm>

#include "vok_files/formula/lexer.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::formula {

namespace {

// Marks a failed parse wherever a node index is expected; every caller passes it up at once.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Levels run from loosest (0, comparisons) to tightest (4, "^"). binary() starts at 0 and climbs,
// so 1+2*3 groups as 1+(2*3).
bool op_at_level(const std::string& op, int depth) {
  switch (depth) {
    case 0:
      return op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
    case 1:
      return op == "&";
    case 2:
      return op == "+" || op == "-";
    case 3:
      return op == "*" || op == "/";
    default:
      return op == "^";
  }
}

// Changes ASCII letters only; the bytes of other UTF-8 characters stay as they are.
std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The parser of one formula: the tokens (spans dropped) and the next unread position.
class P {
 public:
  explicit P(std::vector<T> tokens) : tokens_(std::move(tokens)) {}

  std::expected<Expr, std::string_view> run() {
    const std::uint32_t root = binary(0);
    // Must be tested before `root`, since exceeding the depth also comes back as kNone and would
    // be reported as unreadable. Tokens left over, as in "1 2", fail the parse too.
    if (too_deep_) return std::unexpected(kTooDeep);
    if (root == kNone || pos_ != tokens_.size()) return std::unexpected(kUnreadable);
    expr_.root = root;
    return std::move(expr_);
  }

 private:
  const T* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool peek_is(T::Type type) const { return peek() && peek()->type == type; }
  bool peek_op(std::string_view op) const { return peek_is(T::Type::Op) && peek()->text == op; }

  // Children are added before their parent, so on success the root is the last node. Nodes refer
  // to each other by index because the vector may reallocate as it grows.
  std::uint32_t add(Node node) {
    expr_.nodes.push_back(std::move(node));
    return static_cast<std::uint32_t>(expr_.nodes.size() - 1);
  }

  // Operators of level `depth` or tighter; left-associative chains are read in a loop.
  std::uint32_t binary(int depth) {
    std::uint32_t left = depth < 4 ? binary(depth + 1) : unary();
    if (left == kNone) return kNone;
    // Each round wraps the tree so far as the left operand, so 1-2-3 becomes (1-2)-3. "^" follows
    // the same rule: 2^3^2 is (2^3)^2.
    while (peek_is(T::Type::Op) && op_at_level(peek()->text, depth)) {
      std::string op = tokens_[pos_++].text;
      const std::uint32_t right = depth < 4 ? binary(depth + 1) : unary();
      if (right == kNone) return kNone;
      Node n;
      n.type = Node::Type::Bin;
      n.text = std::move(op);
      n.a = left;
      n.b = right;
      left = add(std::move(n));
    }
    return left;
  }

  // Nesting: every prefix minus, parenthesis and call goes one level deeper.
  bool enter() {
    // A refused enter() leaves the counter raised, and callers return without leave(). That is
    // harmless because `too_deep_` stays set and the whole parse ends.
    if (++nesting_ > kMaxNesting) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  void leave() { --nesting_; }

  // Signs bind tighter than any binary operator, so -2^2 is (-2)^2, but looser than "%", so -5%
  // negates 5%. A prefix plus is dropped without a node.
  std::uint32_t unary() {
    while (peek_op("+")) ++pos_;
    if (peek_op("-")) {
      ++pos_;
      if (!enter()) return kNone;
      const std::uint32_t operand = unary();
      leave();
      if (operand == kNone) return kNone;
      Node n;
      n.type = Node::Type::Neg;
      n.a = operand;
      return add(std::move(n));
    }
    std::uint32_t result = primary();
    // Percent signs stack: 5%% becomes two nested Pct nodes.
    while (result != kNone && peek_op("%")) {
      ++pos_;
      Node n;
      n.type = Node::Type::Pct;
      n.a = result;
      result = add(std::move(n));
    }
    return result;
  }

  std::uint32_t primary() {
    if (pos_ >= tokens_.size()) {
      // Steps past the end, so `pos_` may exceed the token count; peek() allows for that.
      ++pos_;
      return kNone;
    }
    T t = tokens_[pos_++];
    switch (t.type) {
      case T::Type::Num: {
        Node n;
        n.type = Node::Type::Num;
        n.num = t.num;
        return add(std::move(n));
      }
      case T::Type::Str: {
        Node n;
        n.type = Node::Type::Str;
        n.text = std::move(t.text);
        return add(std::move(n));
      }
      case T::Type::Open: {
        // Parentheses get no node of their own. They only restart at the loosest level, and the
        // index of the inner expression is returned as is.
        if (!enter()) return kNone;
        const std::uint32_t inner = binary(0);
        leave();
        if (inner == kNone || !peek_is(T::Type::Close)) return kNone;
        ++pos_;
        return inner;
      }
      case T::Type::Name:
        return name(std::move(t));
      default:
        return kNone;
    }
  }

  std::uint32_t call(std::string name) {
    name = upper_ascii(std::move(name));
    // The prefix is compared after upper-casing, so "_xlfn.concat" is stored as "CONCAT".
    if (name.starts_with("_XLFN.")) name.erase(0, 6);
    ++pos_;  // "("
    if (!enter()) return kNone;
    std::vector<std::uint32_t> args;
    // Only a call with nothing between its parentheses may lack an argument. After a separator
    // binary(0) must succeed, so "F(1,)" is unreadable.
    if (peek_is(T::Type::Close)) {
      ++pos_;
    } else {
      while (true) {
        const std::uint32_t arg = binary(0);
        if (arg == kNone) return kNone;
        args.push_back(arg);
        if (peek_is(T::Type::Sep)) {
          ++pos_;
          continue;
        }
        if (peek_is(T::Type::Close)) {
          ++pos_;
          break;
        }
        return kNone;
      }
    }
    leave();
    Node n;
    n.type = Node::Type::Call;
    n.text = std::move(name);
    // Indices are gathered in a local list and appended only now, because nested calls append
    // their own while being parsed. In SUM(1,MAX(2,3)), MAX stores its two at 0, then SUM stores
    // its two from 2 on, so each call's arguments stay contiguous.
    n.first_arg = static_cast<std::uint32_t>(expr_.args.size());
    n.arg_count = static_cast<std::uint32_t>(args.size());
    expr_.args.insert(expr_.args.end(), args.begin(), args.end());
    return add(std::move(n));
  }

  std::uint32_t name(T t) {
    // The call check comes first, so TRUE() is a call while a bare TRUE is a constant. A name with
    // a sheet can be neither.
    if (!t.sheet && peek_is(T::Type::Open)) return call(std::move(t.text));
    if (!t.sheet) {
      const std::string upper = upper_ascii(t.text);
      if (upper == "TRUE" || upper == "FALSE") {
        Node n;
        n.type = Node::Type::Bool;
        n.num = upper == "TRUE" ? 1 : 0;
        return add(std::move(n));
      }
    }
    Node n;
    n.has_sheet = t.sheet.has_value();
    if (t.sheet) n.text = std::move(*t.sheet);
    if (peek_is(T::Type::Colon)) {
      ++pos_;
      if (!peek_is(T::Type::Name)) return kNone;
      const std::string second = tokens_[pos_++].text;
      n.type = Node::Type::Range;
      const auto a = model::parse_ref(t.text);
      const auto b = model::parse_ref(second);
      // Corners are put in order, so B3:A1 gives the same node as A1:B3, and evaluation can
      // subtract first from last without wrapping.
      if (a && b) {
        n.has_rows = true;
        n.row = std::min(a->first, b->first);
        n.last_row = std::max(a->first, b->first);
        n.col = std::min(a->second, b->second);
        n.last_col = std::max(a->second, b->second);
        return add(std::move(n));
      }
      // Neither a pair of cells nor unreadable yet: "A:C" is a range of whole columns. It sets no
      // rows, and evaluation fills them in from the sheet's used rows. A mix such as "A1:B" fails,
      // since col_index() rejects digits.
      const auto ca = col_index(t.text);
      const auto cb = col_index(second);
      if (!ca || !cb) return kNone;
      n.col = std::min(*ca, *cb);
      n.last_col = std::max(*ca, *cb);
      return add(std::move(n));
    }
    const auto ref = model::parse_ref(t.text);
    // There are no defined names here: a name that is not a cell reference makes the whole formula
    // unreadable.
    if (!ref) return kNone;
    n.type = Node::Type::Ref;
    n.row = ref->first;
    n.col = ref->second;
    return add(std::move(n));
  }

  std::vector<T> tokens_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  bool too_deep_ = false;
  Expr expr_;
};

}  // namespace

// The text must come without a leading "=", which would lex as a comparison lacking its left
// operand. Lexer and grammar failures both return kUnreadable; only excess nesting is told apart.
std::expected<Expr, std::string_view> parse(std::string_view formula) {
  auto lexed = lex(formula);
  if (!lexed) return std::unexpected(kUnreadable);
  std::vector<T> tokens;
  tokens.reserve(lexed->size());
  for (auto& l : *lexed) tokens.push_back(std::move(l.token));
  return P(std::move(tokens)).run();
}

}  // namespace vok_files::formula
