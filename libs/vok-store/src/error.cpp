// Display, cause and diagnostic forms of StoreError. The display texts are the contract with
// people and models and are tested from a table of cases.
#include "vok_store/error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"

namespace vok_store {

namespace {

// Only the double quote and the backslash are escaped; line breaks, control bytes and bytes that
// are not UTF-8 pass through as they are. An empty text gives just the two quotes.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash needs its own escape, or one already in the text would seem to escape what
    // follows it: a"b\c becomes "a\"b\\c".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The visit has one handler per alternative and no catch-all, so an alternative added to the
// variant does not compile until it has a text here and in `debug`.
std::string StoreError::message() const {
  return std::visit(
      vok_core::Overloaded{
          [](const ProjectNameConflict&) -> std::string {
            return "a project with that name already exists";
          },
          [](const Memory& m) -> std::string { return "memory: " + m.text; },
          [](const RecordTooLarge&) -> std::string { return "record exceeds its read limit"; },
          [](const ImmutableConflict&) -> std::string {
            return "immutable record conflicts with existing data";
          },
          [](const RecordEpochExhausted&) -> std::string {
            return "record mutation clock is exhausted";
          },
          [](const ProjectBusy&) -> std::string { return "project storage is busy; try again"; },
          [](const ProjectLocationChanged&) -> std::string {
            return "project location changed; reload and try again";
          },
          [](const Io& e) -> std::string { return "io: " + e.error.message(); },
          [](const Sqlite& e) -> std::string { return "sqlite: " + e.error.message; },
          [](const Json& e) -> std::string { return "json: " + e.error.message(); },
          [](const Core& e) -> std::string { return e.error.message(); },
          [](const Busy& b) -> std::string {
            // The leading space belongs to the optional piece: pid 42 gives "runtime (pid 42) is
            // using", and no pid gives "runtime is using" without a doubled space.
            std::string pid = b.pid ? fmt::format(" (pid {})", *b.pid) : std::string();
            return fmt::format(
                "another VOK runtime{} is using the store at {}; stop the other writer before "
                "opening it",
                pid, vok_core::text::lossy_utf8(b.root));
          },
      },
      kind_);
}

// Gives the wrapped error's text without the "io: ", "sqlite: " or "json: " prefix that `message`
// adds; alternatives that wrap no error have no cause.
std::optional<std::string> StoreError::source() const {
  if (const Io* e = get<Io>()) return e->error.message();
  if (const Sqlite* e = get<Sqlite>()) return e->error.message;
  if (const Json* e = get<Json>()) return e->error.message();
  // `message` already shows a Core error's own text in full, so the cause is taken one level
  // deeper: only its Serialization kind has one, and the other kinds fall through to nullopt.
  if (const Core* e = get<Core>()) {
    if (const auto* s = std::get_if<vok_core::CoreError::Serialization>(&e->error.kind()))
      return s->error.message();
  }
  return std::nullopt;
}

std::string StoreError::debug() const {
  return std::visit(
      vok_core::Overloaded{
          [](const ProjectNameConflict&) -> std::string { return "ProjectNameConflict"; },
          [](const Memory& m) -> std::string { return "Memory(" + quote_text(m.text) + ")"; },
          [](const RecordTooLarge&) -> std::string { return "RecordTooLarge"; },
          [](const ImmutableConflict&) -> std::string { return "ImmutableConflict"; },
          [](const RecordEpochExhausted&) -> std::string { return "RecordEpochExhausted"; },
          [](const ProjectBusy&) -> std::string { return "ProjectBusy"; },
          [](const ProjectLocationChanged&) -> std::string { return "ProjectLocationChanged"; },
          [](const Io& e) -> std::string {
            // Doubled braces are fmt's escape for a literal one; single braces take the arguments.
            return fmt::format("Io(Custom {{ kind: {}, error: {} }})",
                               vok_os::kind_name(e.error.kind()), quote_text(e.error.message()));
          },
          [](const Sqlite& e) -> std::string {
            // The code appears in this form alone; `message` and `source` give only the text.
            return fmt::format("Sqlite(SqliteFailure {{ code: {}, message: {} }})", e.error.code,
                               quote_text(e.error.message));
          },
          [](const Json& e) -> std::string {
            return "Json(" + quote_text(e.error.message()) + ")";
          },
          [](const Core& e) -> std::string {
            return "Core(" + quote_text(e.error.message()) + ")";
          },
          [](const Busy& b) -> std::string {
            // The root keeps its raw bytes here, while `message` makes it valid UTF-8 first. Root
            // /a with pid 42 gives Busy { root: "/a", pid: Some(42) }.
            return fmt::format("Busy {{ root: {}, pid: {} }}", quote_text(b.root),
                               b.pid ? fmt::format("Some({})", *b.pid) : std::string("None"));
          },
      },
      kind_);
}

// Streams the display text, not the diagnostic form.
std::ostream& operator<<(std::ostream& out, const StoreError& error) {
  return out << error.message();
}

}  // namespace vok_store
