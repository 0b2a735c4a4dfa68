// The approval line of a pending call and the schedule wording (see labels.hpp and
// schedule.hpp). Rules in order, the first that gives a text wins: the labelers; files.write;
// files.edit (when its edits read); code.run; process.start; program.run; agents.schedule;
// acquire_capability when an approver wrote its question in the summary (an install names
// the command it runs there, which the card must show); image.generate; the runtime label;
// the request's preview.
//
// A command the person is asked to let run as them (process.start, program.run) is shown
// whole, line by line: cutting it would let the part that matters go unseen.
#include <fcntl.h>

#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/schedule/when.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_files/format/csv.hpp"
#include "vok_files/format/format.hpp"
#include "vok_files/format/text.hpp"
#include "vok_files/model/content.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/labels/schedule.hpp"
#include "words.hpp"

namespace vok_turn::labels {

namespace {

using words::is_true;
using words::lines_of;
using words::member;
using words::non_blank;
using words::text_of;

// The most content lines on the card of a save, and also on the card of a save that empties a
// file.
constexpr std::size_t kContentLines = 6;
// The most lines on the card of an edit. Descriptions and the detail below them share this
// allowance.
constexpr std::size_t kEditLines = 12;

// The file a files change names on its card: its path, or, when links below the project lead
// that path elsewhere, the file it really writes and the path that leads there, so the person
// never allows a write to another file than the one the card names (".git/hooks/pre-commit"
// through an innocent-looking link runs at the next commit).
std::string shown_path(const ApprovalRequest& request, std::string path) {
  if (!request.target) return path;
  return ::fmt::format("{} (named {} through a link)", *request.target, path);
}

std::string file_write_line(const Value& input, const std::string& path, bool replaces = true) {
  // Says what a save will do, then shows the start of what it writes. `replaces` changes only the
  // first sentence; NewFiles passes false once it has seen that nothing is at the path.
  std::string out =
      replaces
          ? ::fmt::format("Save {} in the project folder. A file with that name is replaced.", path)
          : ::fmt::format("Save {} in the project folder as a new file.", path);
  std::vector<std::string> content;
  const Value& text = member(input, "text");
  const Value& rows = member(input, "rows");
  const Value& sheets = member(input, "sheets");
  // The first of text, rows and sheets that has the right type is shown and the others are
  // ignored. With none of them the card is the sentence alone. Blank lines of a text are skipped,
  // so they do not use up the six lines.
  if (text.is_string()) {
    for (const auto line : lines_of(text.get_ref<const std::string&>()))
      if (non_blank(line)) content.emplace_back(line);
  } else if (rows.is_array()) {
    for (const Value& row : rows) content.push_back(row_line(row));
  } else if (sheets.is_array()) {
    // A sheet is reduced to its name and row count. Values of the wrong type still give a line,
    // with "?" for the name and 0 for the rows.
    for (const Value& sheet : sheets) {
      const Value& name = member(sheet, "name");
      const Value& sheet_rows = member(sheet, "rows");
      content.push_back(::fmt::format("sheet {} ({} rows)",
                                      name.is_string() ? name.get<std::string>() : std::string("?"),
                                      sheet_rows.is_array() ? sheet_rows.size() : 0));
    }
  }
  // Nine lines give the first six and then "3 more". The comparison below also guards the unsigned
  // subtraction.
  for (std::size_t i = 0; i < content.size() && i < kContentLines; ++i)
    out += ::fmt::format("\n  {}", fmt::clip(content[i], 160));
  if (content.size() > kContentLines)
    out += ::fmt::format("\n  \u2026 {} more", content.size() - kContentLines);
  return out;
}

std::optional<std::string> file_edit_line(const Value& input, const std::string& path) {
  const Value& edits_value = member(input, "edits");
  // An empty result here makes approval_line go on to the runtime label and the preview.
  if (edits_value.is_null()) return std::nullopt;
  // The file tool's own reading: an edit list it would refuse shows the running label instead.
  const auto edits = vok_files::model::Edit::parse_all(edits_value);
  if (!edits) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& edit : *edits) {
    lines.push_back(edit.describe());
    // Only these two kinds of edit carry running text. The pointer refers into `edits`, which
    // lives until the function returns, so the text is not copied.
    const std::string* text = nullptr;
    if (const auto* block = edit.get<vok_files::model::Edit::Block>()) text = &block->text;
    if (const auto* after = edit.get<vok_files::model::Edit::After>()) text = &after->text;
    if (text) {
      // The description line is enough for a short text. Its lines are added below when at least
      // two are not blank or the text is over 60 characters: one line of 60 characters adds
      // nothing, one of 61 does.
      std::size_t non_blank_lines = 0;
      for (const auto line : lines_of(*text)) non_blank_lines += non_blank(line) ? 1 : 0;
      const bool long_text = non_blank_lines >= 2 || vok_model::count_chars(*text) > 60;
      if (long_text)
        for (const auto line : lines_of(*text))
          if (non_blank(line)) lines.push_back(::fmt::format("  {}", line));
    }
    const vok_files::model::Grid* rows = nullptr;
    if (const auto* cell = edit.get<vok_files::model::Edit::Cell>()) rows = &cell->rows;
    if (const auto* sheet = edit.get<vok_files::model::Edit::AddSheet>()) rows = &sheet->rows;
    if (!rows) continue;
    // Rows can differ in length, so the cells are summed row by row. A grid with a single value
    // adds no detail; two values, whether side by side or one above the other, bring the rows onto
    // the card.
    std::size_t cells = 0;
    for (const auto& row : *rows) cells += row.size();
    if (cells > 1)
      for (const auto& row : *rows) lines.push_back(::fmt::format("  {}", row_line(Value(row))));
  }
  std::string out = ::fmt::format("Change {}:", path);
  for (std::size_t i = 0; i < lines.size() && i < kEditLines; ++i) {
    const std::string& line = lines[i];
    // Counts the white space at the start of the line, in bytes. A detail line such as "  total"
    // has 2; they are written ahead of the clipped text, after the card's own two blanks, which
    // keeps the detail set in below its edit.
    const std::size_t lead = line.size() - vok_core::text::trim_start_white_space(line).size();
    out += ::fmt::format("\n  {}{}", std::string_view(line).substr(0, lead), fmt::clip(line, 160));
  }
  if (lines.size() > kEditLines)
    out += ::fmt::format("\n  \u2026 {} more", lines.size() - kEditLines);
  return out;
}

// Declared ahead because code_run_line uses it before its definition.
std::string command_block(std::string_view command);

std::string code_run_line(const Value& input) {
  const Value& code = member(input, "code");
  // Serves only to find out whether there is a line worth showing. The block printed below comes
  // from the code itself, blank lines included. A line can be here only if `code` is a string,
  // which is what lets get_ref be called on it there.
  std::vector<std::string_view> program;
  if (code.is_string())
    for (const auto line : lines_of(code.get_ref<const std::string&>()))
      if (non_blank(line)) program.push_back(line);
  // With a stated purpose the card opens with it and the program follows as the means; without one
  // the card speaks of the program alone. The runtime name stands directly against "program", so
  // it has to bring its own trailing blank.
  const auto p = purpose(input);
  std::string out =
      p ? ::fmt::format(
              "{}\nWith a {}program in the project folder (it can change files there; no network):",
              *p, runtime_name(input))
        : ::fmt::format(
              "Run this {}program in the project folder (it can change files there; no network):",
              runtime_name(input));
  // The program as it is written, whole: the person decides on what will run, and Python's
  // meaning is in its indentation.
  if (!program.empty()) out += "\n" + command_block(code.get_ref<const std::string&>());
  return out;
}

// The command's every line, each after two blanks, blank lines included.
std::string command_block(std::string_view command) {
  // The line feed goes before each line but the first, so the block does not end in one and
  // callers can add text after it.
  std::string block;
  const auto lines = lines_of(command);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) block += '\n';
    block += "  ";
    block += lines[i];
  }
  return block;
}

// The warning that the command is not contained stands before the command. The address to open is
// clipped at 80 characters, but the command is not clipped.
std::string process_start_line(const Value& input) {
  const std::string where = folder(input);
  const std::string place =
      where.empty() ? std::string("the project folder") : ::fmt::format("{} in the project", where);
  const std::string open = text_of(input, "open");
  const std::string opening =
      open.empty() ? std::string()
                   : ::fmt::format(", then open {} in the browser", fmt::clip(open, 80));
  return ::fmt::format("Keep this running in {}{}. Not contained: it runs as you.\n{}", place,
                       opening, command_block(text_of(input, "command")));
}

std::string program_run_line(const Value& input) {
  // A command that is not a string gives an empty block, and the card is then the sentence alone.
  const Value& command = member(input, "command");
  return ::fmt::format("Run this in the project folder. Not contained: it runs as you.\n{}",
                       command_block(command.is_string() ? command.get_ref<const std::string&>()
                                                         : std::string_view()));
}

// A text whose every line feed is followed by four blanks.
std::string indented(std::string_view text) {
  // The card's own lines start with two blanks. Four after each line feed keep the further lines
  // of a quoted text below its label, so they do not read as separate statements of the card:
  // "a\nb" becomes "a", then "    b".
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string Labels::approval_line(const ApprovalRequest& request) const {
  // The labelers are asked in the order they are held, and the first one with a text ends the
  // search. One that cannot tell returns nothing, which leaves the general wording below in force.
  for (const auto& labeler : labelers_)
    if (auto line = labeler->approval(request)) return std::move(*line);
  const Value& input = request.input;
  // Without a usable path the card still reads as a sentence, as in "Save a file in the project
  // folder".
  const Value& path_value = member(input, "path");
  const std::string path = shown_path(
      request, path_value.is_string() ? path_value.get<std::string>() : std::string("a file"));
  const std::string_view action = request.action;
  if (action == "files.write") return file_write_line(input, path);
  // Unlike the other actions here, an edit may give no text. It then matches none of the tests
  // below and reaches the runtime label.
  if (action == "files.edit") {
    if (auto line = file_edit_line(input, path)) return std::move(*line);
  }
  if (action == "code.run") return code_run_line(input);
  if (action == "process.start") return process_start_line(input);
  if (action == "program.run") return program_run_line(input);
  // No record is looked up here, so a change to a stored schedule is worded as "a scheduled task".
  // ScheduleNames gives the wording with the task's name.
  if (action == "agents.schedule") return schedule_line(input, std::nullopt);
  // An approver that asks to connect or install something words the whole question in the
  // summary (an install names the command it runs, whole); the turn's own request says only
  // what it is.
  if (action == "acquire_capability" && !request.summary.empty() &&
      request.summary != "acquire a new capability")
    return request.summary;
  if (action == "image.generate") {
    const Value& prompt = member(input, "prompt");
    return ::fmt::format(
        "Generate an image\n  Prompt: {}",
        fmt::clip(prompt.is_string() ? prompt.get_ref<const std::string&>() : std::string_view(),
                  240));
  }
  if (auto label = runtime_label(action, input)) return std::move(*label);
  return request.preview;
}

bool is_known_zone(std::string_view zone) {
  namespace schedule = vok_core::schedule;
  // Tests a zone by trying to use it: a schedule at a fixed, valid time is placed in the zone and
  // normalized with the system's calendar. The time plays no further part.
  const schedule::When probe = schedule::When{.at = "09:00"}.in_zone(std::string(zone));
  return probe.normalized(schedule::Calendar::system()).has_value();
}

std::string schedule_line(const Value& input, const std::optional<ScheduleNaming>& record) {
  const std::string when = when_words(input);
  // An id in "schedule" means that an existing schedule is changed; without one the request makes
  // a new schedule. Several lines below depend on this.
  const bool change = non_blank(text_of(input, "schedule"));
  std::string out;
  if (change) {
    std::vector<std::string> changes;
    if (!when.empty()) changes.push_back(::fmt::format("run it {}", when));
    // The context counts as soon as its key is present, even with a blank value, so that clearing
    // it is announced too. A blank objective is not a change.
    if (non_blank(text_of(input, "objective")) || (input.is_object() && input.contains("context")))
      changes.emplace_back("change what it does");
    if (is_true(input, "resume")) changes.emplace_back("resume it");
    if (is_true(input, "run_now")) changes.emplace_back("run it now");
    // Names the task by its objective and its current timing, which come from the stored record
    // and not from the request.
    const std::string name =
        record ? ::fmt::format("\"{}\" ({})", fmt::clip(record->objective, 80), record->says)
               : std::string("a scheduled task");
    std::string joined;
    for (const auto& c : changes) {
      if (!joined.empty()) joined += ", ";
      joined += c;
    }
    // Gives, for example, "Change a scheduled task: run it now, resume it" in the order the
    // changes were collected above, which puts the resume first. With no recognized change the
    // name stands alone.
    out = joined.empty() ? ::fmt::format("Change {}", name)
                         : ::fmt::format("Change {}: {}", name, joined);
  } else {
    out = ::fmt::format("Run on its own {}", when);
  }
  const std::string to = text_of(input, "to");
  if (non_blank(to)) out += ::fmt::format(", by {}", to);
  const std::string objective = text_of(input, "objective");
  if (non_blank(objective)) out += ::fmt::format("\n  Each run: {}", indented(objective));
  const std::string context = text_of(input, "context");
  if (non_blank(context)) out += ::fmt::format("\n  It is told: {}", indented(context));
  const std::string missed = text_of(input, "if_missed");
  // "skip" is stated for new and changed schedules alike, while "once" is stated only for a
  // change. For a new schedule "once" adds no line.
  if (missed == "skip") out += "\n  A run missed while the computer is off is let go.";
  if (missed == "once" && change)
    out += "\n  A run missed while the computer is off runs when it is back.";
  // Works the same way: true is stated in both cases, false only for a change. A value that is not
  // a boolean adds nothing.
  const Value& overlap = member(input, "overlap");
  if (overlap.is_boolean()) {
    if (overlap.get<bool>())
      out += "\n  A run starts even while the last one is still going.";
    else if (change)
      out += "\n  A run waits for the last one to end.";
  }
  return out;
}

// Keeps its own copy of the handle, so it does not depend on how long the caller's object lives.
ScheduleNames::ScheduleNames(const vok_sdk::Vok& vok, ReadRecord read)
    : vok_(std::make_unique<const vok_sdk::Vok>(vok)), read_(std::move(read)) {}

// Defined here, where vok_sdk::Vok is a complete type, as the owning pointer needs in order to
// delete it.
ScheduleNames::~ScheduleNames() = default;

std::optional<std::string> ScheduleNames::approval(const ApprovalRequest& request) const {
  // Each test that fails returns nothing, so a schedule that cannot be found or read is still
  // shown, with the wording that has no name.
  if (request.action != "agents.schedule") return std::nullopt;
  const Value& id = member(request.input, "schedule");
  if (!id.is_string()) return std::nullopt;
  const auto stored =
      vok_->engine()->store()->records().get("orch_schedule", id.get_ref<const std::string&>());
  // The order matters: the first test is for a failed read, the second for a record that is not
  // there, and only then may the record be reached through both. An unset reader is caught here as
  // well, before it is called.
  if (!stored || !*stored || !read_) return std::nullopt;
  auto naming = read_(**stored);
  if (!naming) return std::nullopt;
  return schedule_line(request.input, std::move(naming));
}

std::optional<std::filesystem::path> ProjectFileLabeler::file_of(const ApprovalRequest& request,
                                                                 std::string_view action) const {
  // The common entry test of the labelers below. A result means that the action matches, the
  // request has a project with a known folder, and "path" is a string. The callers rely on the
  // last point when they read the path again without testing its type.
  if (request.action != action || !request.project) return std::nullopt;
  const Value& path = member(request.input, "path");
  if (!path.is_string()) return std::nullopt;
  const auto folder = folder_of_(*request.project);
  if (!folder) return std::nullopt;
  auto file = vok_runtime::workspace::project_file(*folder, path.get_ref<const std::string&>());
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::optional<std::string> NewFiles::approval(const ApprovalRequest& request) const {
  const auto file = file_of(request, "files.write");
  if (!file) return std::nullopt;
  // Anything but a plain "not there" (a file, a link, a folder that cannot be read) keeps the
  // general wording.
  std::error_code ec;
  // symlink_status looks at the link itself, so a link that leads nowhere still counts as
  // something there. With the error code passed in, a folder that cannot be read gives another
  // type and does not throw.
  if (std::filesystem::symlink_status(*file, ec).type() != std::filesystem::file_type::not_found)
    return std::nullopt;
  return file_write_line(
      request.input, shown_path(request, member(request.input, "path").get<std::string>()), false);
}

namespace {

// The largest file whose lines the card of a save that empties it shows.
constexpr std::uint64_t kEmptiedCardBytes = 1ull << 20;

}  // namespace

std::optional<std::string> EmptiedFiles::approval(const ApprovalRequest& request) const {
  const auto file = file_of(request, "files.write");
  if (!file) return std::nullopt;
  const Value& text = member(request.input, "text");
  // A text of white space alone counts as emptying the file, just as an empty one does.
  if (!text.is_string() || non_blank(text.get_ref<const std::string&>())) return std::nullopt;
  // Rows or sheets in the request would be content to write, so such a save is not an emptying
  // one.
  if (!member(request.input, "rows").is_null() || !member(request.input, "sheets").is_null())
    return std::nullopt;
  // Only a plain file is read (never a link, a pipe or a device), and only a bounded one.
  std::error_code ec;
  if (std::filesystem::symlink_status(*file, ec).type() != std::filesystem::file_type::regular)
    return std::nullopt;
  // The path can change between the check above and this call. O_NOFOLLOW makes the open fail if
  // its last part has become a link, and O_NONBLOCK keeps it from waiting on a pipe that has no
  // writer.
  auto opened = vok_os::fs::File::open(*file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::nullopt;
  const auto bytes = vok_os::fs::read_bounded(std::move(*opened), kEmptiedCardBytes);
  // An empty file has nothing to lose, so the general wording is kept for it.
  if (!bytes || bytes->empty()) return std::nullopt;
  // `lines` and `shown` hold views into this string, so it must live as long as they do.
  const std::string old = vok_files::format::text::decode_charset(*bytes).first;
  const auto lines = lines_of(old);
  std::vector<std::string_view> shown;
  for (const auto line : lines)
    if (non_blank(line)) shown.push_back(line);
  // The count takes in blank lines, while the list below shows only the others. A file of 10 lines
  // with 3 blank ones reads "all of its 10 lines", followed by six of them and "1 more".
  const std::size_t count = lines.size();
  const std::string path = shown_path(request, member(request.input, "path").get<std::string>());
  std::string out = ::fmt::format(
      "Empty {} in the project folder: all of its {} line{} are removed, nothing is written in "
      "their place.",
      path, count, count == 1 ? "" : "s");
  for (std::size_t i = 0; i < shown.size() && i < kContentLines; ++i)
    out += ::fmt::format("\n  - {}", fmt::clip(shown[i], 160));
  if (shown.size() > kContentLines)
    out += ::fmt::format("\n  \u2026 {} more", shown.size() - kContentLines);
  return out;
}

namespace {

// The largest delimited file whose growth an approval card reads.
constexpr std::uint64_t kCsvCardBytes = 64ull << 20;

bool delimited_name(std::string_view path) {
  // The part after the last point decides, in lower case, so "data.CSV" matches and "data.csv.bak"
  // does not. A name without a point is not delimited.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "csv" || extension == "tsv";
}

}  // namespace

std::optional<std::string> CsvGrowth::approval(const ApprovalRequest& request) const {
  const auto file = file_of(request, "files.edit");
  if (!file) return std::nullopt;
  const Value& path = member(request.input, "path");
  if (!delimited_name(path.get_ref<const std::string&>())) return std::nullopt;
  const auto edits = vok_files::model::Edit::parse_all(member(request.input, "edits"));
  if (!edits) return std::nullopt;
  // Only cell edits are measured for growth. The pointers refer into `edits`, which is neither
  // changed nor released before the function returns.
  std::vector<const vok_files::model::Edit::Cell*> cells;
  for (const auto& edit : *edits)
    if (const auto* cell = edit.get<vok_files::model::Edit::Cell>()) cells.push_back(cell);
  if (cells.empty()) return std::nullopt;
  // Only a plain file is read (never a link, a pipe or a device), and only a bounded one.
  std::error_code ec;
  if (std::filesystem::symlink_status(*file, ec).type() != std::filesystem::file_type::regular)
    return std::nullopt;
  auto opened = vok_os::fs::File::open(*file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::nullopt;
  const auto bytes = vok_os::fs::read_bounded(std::move(*opened), kCsvCardBytes);
  if (!bytes) return std::nullopt;
  const std::string text = vok_files::format::text::decode_charset(*bytes).first;
  // The delimiter is worked out from the text itself, not from the extension.
  const std::uint32_t rows =
      vok_files::format::csv::row_count(text, vok_files::format::csv::delimiter(text));
  // The edit that reaches farthest below the end of the file says how much it grows.
  std::optional<vok_files::format::csv::Growth> most;
  // Each edit is measured against the rows the file has now, as if it were the only one, and the
  // growths are not added up. With 40 and 900 empty places the 900 is reported. An edit that adds
  // no empty rows is passed over, and on a tie the earlier one stays.
  for (const auto* cell : cells)
    if (const auto grown = vok_files::format::csv::growth(*cell, rows))
      if (grown->rows > 0 && (!most || grown->empty() > most->empty())) most = grown;
  if (!most) return std::nullopt;
  const std::string shown = shown_path(request, path.get<std::string>());
  // The ordinary edit card comes first and the growth is added below it, outside the twelve-line
  // limit, so a long list of edits does not push it off the card.
  std::string out =
      file_edit_line(request.input, shown).value_or(::fmt::format("Change {}:", shown));
  out += ::fmt::format(
      "\n  The file grows by {} empty rows and {} empty fields (about {} KB) to reach the new "
      "values.",
      most->rows, most->fields, most->kilobytes());
  // Exactly the limit is still within bounds; the sentence appears only above it.
  if (most->empty() > vok_files::format::csv::kGrowthLimit)
    out +=
        ::fmt::format(" A CSV edit adds at most {} empty rows and fields, so this one is refused.",
                      vok_files::format::csv::kGrowthLimit);
  return out;
}

namespace {

// The largest workbook that a card reads: 16 times 1,048,576 bytes.
constexpr std::uint64_t kSheetCardBytes = 16ull << 20;

// The format that reads the file at `path` by its extension, when it reads sheets.
const vok_files::Format* sheet_format(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Other formats may know the same extension, so the kind is tested before the extensions. The
  // name's extension is in lower case by now, and the table's entries are compared as they stand.
  for (const vok_files::Format* format : vok_files::format_table()) {
    if (format->kind() != vok_files::model::Kind::Sheet) continue;
    for (std::string_view e : format->extensions())
      if (e == extension) return format;
  }
  return nullptr;
}

// A cell's value as the sheet shows it: its formula, else its shown value, else "empty".
std::string cell_words(const vok_files::model::Cell& cell) {
  // The formula goes before its value, so a card that replaces one shows that a formula is lost
  // and not just a number.
  if (cell.formula) return "=" + *cell.formula;
  const std::string shown = cell.display();
  return shown.empty() ? std::string("empty") : shown;
}

// The value an edit writes, as the sheet will show it.
std::string new_words(const Value& value) {
  // Null and the empty string both read "empty", the same word cell_words uses, so the two sides
  // of the arrow can be compared. Other strings are shown as written, and a number as its JSON
  // text, for example 12.5.
  if (value.is_null()) return "empty";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() ? std::string("empty") : text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  return value.dump();
}

}  // namespace

// Shows the old and new value of each cell. It does so only when each edit sets a single cell in a
// sheet that can be read; otherwise it gives nothing, and the general edit wording covers the
// whole list.
std::optional<std::string> SheetValues::approval(const ApprovalRequest& request) const {
  const auto file = file_of(request, "files.edit");
  if (!file) return std::nullopt;
  const Value& path = member(request.input, "path");
  const vok_files::Format* format = sheet_format(path.get_ref<const std::string&>());
  if (!format) return std::nullopt;
  const auto edits = vok_files::model::Edit::parse_all(member(request.input, "edits"));
  if (!edits || edits->empty()) return std::nullopt;
  std::vector<const vok_files::model::Edit::Cell*> cells;
  for (const auto& edit : *edits) {
    const auto* cell = edit.get<vok_files::model::Edit::Cell>();
    // The lines below show rows[0][0] alone, so a larger grid would be shown only in part. One
    // such edit, or one of another kind, drops the whole card.
    if (!cell || cell->rows.size() != 1 || cell->rows[0].size() != 1) return std::nullopt;
    cells.push_back(cell);
  }
  std::error_code ec;
  if (std::filesystem::symlink_status(*file, ec).type() != std::filesystem::file_type::regular)
    return std::nullopt;
  auto opened = vok_os::fs::File::open(*file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return std::nullopt;
  const auto bytes = vok_os::fs::read_bounded(std::move(*opened), kSheetCardBytes);
  if (!bytes) return std::nullopt;
  const auto content = format->read(*bytes);
  if (!content) return std::nullopt;
  const auto* book = std::get_if<vok_files::model::Workbook>(&*content);
  // The test for an empty list is what makes taking the first sheet below valid.
  if (!book || book->sheets.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto* cell : cells) {
    // An edit that names no sheet is for the first one. A name must match exactly, and one that is
    // not found drops the card, because there would be no old value to show.
    const vok_files::model::Sheet* sheet = &book->sheets.front();
    if (cell->sheet) {
      sheet = nullptr;
      for (const auto& s : book->sheets)
        if (s.name == *cell->sheet) sheet = &s;
      if (!sheet) return std::nullopt;
    }
    const auto at = vok_files::model::parse_ref(cell->cell);
    if (!at) return std::nullopt;
    // The sheet stores cells by position and may have none at this one; that cell is shown as
    // "empty".
    const auto found = sheet->cells.find({at->first, at->second});
    const std::string before =
        found == sheet->cells.end() ? std::string("empty") : cell_words(found->second);
    const std::string name = vok_files::model::cell_name(at->first, at->second);
    // A line reads, for example, "Budget!B4: 120 → 150", with the sheet only when the edit names
    // it. The old value is the one in the file now, so two edits of the same cell both start from
    // it. Each side is clipped on its own, so a long old value cannot crowd out the new one.
    lines.push_back(::fmt::format("{}{}: {} \u2192 {}", cell->sheet ? *cell->sheet + "!" : "", name,
                                  fmt::clip(before, 80),
                                  fmt::clip(new_words(cell->rows[0][0]), 80)));
  }
  std::string out = ::fmt::format("Change {}:", shown_path(request, path.get<std::string>()));
  // Each edit has one line here, so the number after "more" is a number of edits.
  for (std::size_t i = 0; i < lines.size() && i < kEditLines; ++i) out += "\n  " + lines[i];
  if (lines.size() > kEditLines)
    out += ::fmt::format("\n  \u2026 {} more", lines.size() - kEditLines);
  return out;
}

}  // namespace vok_turn::labels
