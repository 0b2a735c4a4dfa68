// The path data check: a reader of the SVG 1.1 path grammar that yields one segment at a
// time (command letter, relative or not, its numbers), and the per-command checks of every
// number and absolute point. Implicit repeats count as segments of their own (extra pairs
// after a move-to are line-tos).
#include "vok_design/model/path_data.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "vok_design/model/geometry.hpp"

namespace vok_design::model {

namespace {

// Decides whether path text is acceptable and whether it holds an arc. PathReader cuts the text
// into segments; valid_path follows the current point through them, makes relative numbers
// absolute, and stops at the first number or point that coordinate() refuses. path_has_arc uses
// the same reader but looks only at command letters. The reader keeps its position and last letter
// between calls, so every scan starts with a fresh one.
constexpr std::size_t kMostPathData = 65'536;
constexpr std::size_t kMostSegments = 4'096;

// Callers reuse one Segment, so entries of args from count onward may be left from an earlier
// segment. Seven slots fit the longest command, the arc.
struct Segment {
  char command = 0;  // upper case
  bool relative = false;
  std::array<double, 7> args{};
  std::size_t count = 0;
};

std::size_t arity(char upper) {
  switch (upper) {
    case 'M':
    case 'L':
    case 'T':
      return 2;
    case 'H':
    case 'V':
      return 1;
    case 'C':
      return 6;
    case 'S':
    case 'Q':
      return 4;
    case 'A':
      return 7;
    default:
      return 0;
  }
}

bool path_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class PathReader {
 public:
  // Only pointers into the text are kept, so the text must outlive the reader.
  explicit PathReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  enum class Step { segment, end, error };

  Step next(Segment& out) {
    skip_ws();
    if (p_ == end_) return Step::end;
    char letter = 0;
    // Numbers may follow without a letter only if a command came before and was not a close. Z
    // takes no arguments, so repeating it would consume nothing and never advance.
    if (is_command(*p_)) {
      letter = *p_++;
    } else if (number_start() && last_ != 0 && last_ != 'Z' && last_ != 'z') {
      // Repeated arguments: a move-to's extra pairs are line-tos.
      letter = last_ == 'M' ? 'L' : last_ == 'm' ? 'l' : last_;
    } else {
      return Step::error;
    }
    // The rewritten letter is what gets stored, so all later pairs stay line-tos: "m1 1 2 2 3 3"
    // yields m, l, l.
    last_ = letter;
    out.relative = letter >= 'a' && letter <= 'z';
    out.command = static_cast<char>(out.relative ? letter - 'a' + 'A' : letter);
    out.count = arity(out.command);
    for (std::size_t i = 0; i < out.count; ++i) {
      // A comma may separate arguments but not precede the first, so "M,1 2" fails.
      if (i > 0)
        skip_comma_ws();
      else
        skip_ws();
      // Arc flags are one digit each and may touch what follows: in "A5 5 0 0110 10" the flags are
      // 0 and 1 and the end point is 10 10. Read as a number, "0110" would swallow all of it.
      const bool flag = out.command == 'A' && (i == 3 || i == 4);
      if (flag ? !read_flag(out.args[i]) : !read_number(out.args[i])) return Step::error;
    }
    // A comma may separate this segment's arguments from the next repeat's.
    skip_ws();
    // "L1 1,2 2" is two line-tos, while "L1 1," and "L1 1,L2 2" fail because the comma must lead
    // to a number.
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      skip_ws();
      if (!number_start()) return Step::error;
    }
    return Step::segment;
  }

  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

 private:
  static bool is_command(char c) {
    switch (c) {
      case 'M':
      case 'm':
      case 'L':
      case 'l':
      case 'H':
      case 'h':
      case 'V':
      case 'v':
      case 'C':
      case 'c':
      case 'S':
      case 's':
      case 'Q':
      case 'q':
      case 'T':
      case 't':
      case 'A':
      case 'a':
      case 'Z':
      case 'z':
        return true;
      default:
        return false;
    }
  }
  void skip_ws() {
    while (p_ != end_ && path_ws(*p_)) ++p_;
  }
  void skip_comma_ws() {
    skip_ws();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      skip_ws();
    }
  }
  bool number_start() const {
    return p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.');
  }
  bool read_flag(double& out) {
    if (p_ == end_ || (*p_ != '0' && *p_ != '1')) return false;
    out = *p_++ == '1' ? 1 : 0;
    return true;
  }
  bool read_number(double& out) {
    const char* start = p_;
    if (p_ != end_ && (*p_ == '-' || *p_ == '+')) ++p_;
    std::size_t digits = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++digits;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "-" fail.
    if (digits == 0) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      const char* e = p_++;
      if (p_ != end_ && (*p_ == '-' || *p_ == '+')) ++p_;
      std::size_t exp_digits = 0;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++exp_digits;
      if (exp_digits == 0) p_ = e;  // "1e" is the number 1 followed by a stray letter
    }
    // strtod needs a terminated string, which a view does not promise. A huge exponent gives
    // infinity and still returns true; the caller checks the range.
    const std::string token(start, p_);
    out = std::strtod(token.c_str(), nullptr);
    return true;
  }

  const char* p_;
  const char* end_;
  char last_ = 0;
};

struct Point {
  double x = 0;
  double y = 0;
};

bool bounded(Point p) {
  return coordinate(p.x) && coordinate(p.y);
}

}  // namespace

bool valid_path(std::string_view data) {
  if (data.size() > kMostPathData) return false;
  PathReader reader(data);
  Point current, start;
  std::optional<Point> cubic_control, quad_control;
  std::size_t segments = 0;
  Segment s;
  while (true) {
    const PathReader::Step step = reader.next(s);
    // Empty or blank text ends up here with no segments and is refused. Good text leaves through
    // at_end() below.
    if (step == PathReader::Step::end) return segments > 0;
    if (step == PathReader::Step::error) return false;
    // Tested before counting, so 4'096 segments pass and the next one fails. Implicit repeats
    // count too.
    if (segments == kMostSegments) return false;
    if (segments == 0 && s.command != 'M') return false;
    ++segments;
    for (std::size_t i = 0; i < s.count; ++i)
      if (!coordinate(s.args[i])) return false;
    const auto absolute = [&](double x, double y) {
      return s.relative ? Point{current.x + x, current.y + y} : Point{x, y};
    };
    // Both start empty in every round, so a control point survives only into the very next
    // segment, and only a curve of the same family can use it.
    std::optional<Point> next_cubic, next_quad;
    Point end = current;
    switch (s.command) {
      case 'M':
        end = absolute(s.args[0], s.args[1]);
        start = end;
        break;
      case 'L':
        end = absolute(s.args[0], s.args[1]);
        break;
      case 'H':
        end = {s.relative ? current.x + s.args[0] : s.args[0], current.y};
        break;
      case 'V':
        end = {current.x, s.relative ? current.y + s.args[0] : s.args[0]};
        break;
      case 'C': {
        const Point c1 = absolute(s.args[0], s.args[1]);
        const Point c2 = absolute(s.args[2], s.args[3]);
        end = absolute(s.args[4], s.args[5]);
        if (!bounded(c1) || !bounded(c2)) return false;
        next_cubic = c2;
        break;
      }
      case 'S': {
        // The first control mirrors the previous one about the current point: at (10, 10) with the
        // last control at (8, 6) it is (12, 14). Without a preceding C or S it is the current
        // point itself.
        const Point c1 = cubic_control ? Point{2 * current.x - cubic_control->x,
                                               2 * current.y - cubic_control->y}
                                       : current;
        if (!bounded(c1)) return false;
        const Point c2 = absolute(s.args[0], s.args[1]);
        end = absolute(s.args[2], s.args[3]);
        if (!bounded(c2)) return false;
        next_cubic = c2;
        break;
      }
      case 'Q': {
        const Point c = absolute(s.args[0], s.args[1]);
        end = absolute(s.args[2], s.args[3]);
        if (!bounded(c)) return false;
        next_quad = c;
        break;
      }
      case 'T': {
        const Point c =
            quad_control ? Point{2 * current.x - quad_control->x, 2 * current.y - quad_control->y}
                         : current;
        if (!bounded(c)) return false;
        end = absolute(s.args[0], s.args[1]);
        // The mirrored point is handed on although it was never written in the text, so a chain of
        // T commands keeps reflecting.
        next_quad = c;
        break;
      }
      case 'A':
        return false;
      case 'Z':
        // Closing returns to the last move-to, and relative commands count from there: "M5 5l10
        // 0zl1 1" ends at (6, 6).
        end = start;
        break;
      default:
        return false;
    }
    if (!bounded(end)) return false;
    // The current point moves only now, because all relative points of a segment are measured from
    // where it began.
    current = end;
    cubic_control = next_cubic;
    quad_control = next_quad;
    if (reader.at_end()) return true;
  }
}

// Stops at the first arc or the first syntax error, so an arc behind broken text is not found.
// False does not mean that the path is valid, and the limits of valid_path are not applied.
bool path_has_arc(std::string_view data) {
  PathReader reader(data);
  Segment s;
  while (reader.next(s) == PathReader::Step::segment)
    if (s.command == 'A') return true;
  return false;
}

}  // namespace vok_design::model
