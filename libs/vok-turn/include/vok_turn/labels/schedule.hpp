// The wording of schedule requests: `schedule_line` says what a new schedule or a change to
// one will do, and ScheduleNames, the labeler that names the schedule a change is about by
// its stored record. Beside them the labelers that look at a project's files
// (ProjectFileLabeler): NewFiles (the save of a file not there yet), EmptiedFiles (a save that
// empties a file), CsvGrowth (how much a CSV edit grows the file) and SheetValues (a sheet's
// cells before and after).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_turn/labels/labels.hpp"

namespace vok_sdk {
class Vok;
}  // namespace vok_sdk

namespace vok_turn::labels {

// Whether the time-zone database knows the zone name (trimmed).
bool is_known_zone(std::string_view zone);

// What names a stored schedule: its task's objective and its rule in words.
struct ScheduleNaming {
  std::string objective;
  std::string says;
};

// The schedule text of an agents.schedule input: the head ("Run on its own {when}" or
// "Change {name}: {changes}"), who runs it, what each run does and is told, and the
// missed-run and overlap rules that differ from the defaults.
std::string schedule_line(const Value& input, const std::optional<ScheduleNaming>& record);

// Answers the approval of an agents.schedule call that changes a stored schedule with
// `schedule_line` of that schedule's record; nothing for every other request, a record that
// does not read as a schedule, nothing stored under the id, or a store failure.
class ScheduleNames final : public ToolLabeler {
 public:
  // What names a schedule, read from its stored record; none when the record does not read as
  // a schedule record. The record's type lives above this component, so its reader is given.
  using ReadRecord = std::function<std::optional<ScheduleNaming>(const Value& record)>;

  ScheduleNames(const vok_sdk::Vok& vok, ReadRecord read);
  ~ScheduleNames() override;

  std::optional<std::string> call(std::string_view, const Value&) const override {
    return std::nullopt;
  }
  std::optional<std::string> result(std::string_view, bool, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> approval(const ApprovalRequest& request) const override;

 private:
  std::unique_ptr<const vok_sdk::Vok> vok_;
  ReadRecord read_;
};

// A labeler of approvals only, which reads the files of the request's project in the folder
// that `folder_of` names.
class ProjectFileLabeler : public ToolLabeler {
 public:
  using FolderOf = std::function<std::optional<std::filesystem::path>(std::string_view project)>;
  explicit ProjectFileLabeler(FolderOf folder_of) : folder_of_(std::move(folder_of)) {}

  std::optional<std::string> call(std::string_view, const Value&) const override {
    return std::nullopt;
  }
  std::optional<std::string> result(std::string_view, bool, std::string_view) const override {
    return std::nullopt;
  }

 protected:
  // The file a request of `action` names by its "path", inside its project's folder; none
  // for another action, no project, no path, an unknown folder or a path out of it.
  std::optional<std::filesystem::path> file_of(const ApprovalRequest& request,
                                               std::string_view action) const;

 private:
  FolderOf folder_of_;
};

// Answers the approval of a files.write call whose file does not exist yet: the save without
// "A file with that name is replaced."; nothing for every other request, a path outside the
// folder or a project whose folder is unknown (the general wording, which says it is
// replaced, holds then).
class NewFiles final : public ProjectFileLabeler {
 public:
  using ProjectFileLabeler::ProjectFileLabeler;
  std::optional<std::string> approval(const ApprovalRequest& request) const override;
};

// Answers the approval of a files.write call that saves nothing (no text, or only blanks) over a
// plain file of the folder that holds something: the card says the file is emptied and shows
// the lines that go, each after "- " (the first kContentLines of them, then how many more).
// Nothing for every other request, a file that is empty already, not a plain file, larger than
// 1 MiB, or outside the folder.
class EmptiedFiles final : public ProjectFileLabeler {
 public:
  using ProjectFileLabeler::ProjectFileLabeler;
  std::optional<std::string> approval(const ApprovalRequest& request) const override;
};

// Answers the approval of a files.edit call on a delimited file (.csv, .tsv) whose cell edits
// reach past the end of the file: the edit's general wording and a line that says how many
// empty rows and fields the edit adds to reach its values (and that the file tool refuses it
// when that is past its bound). Nothing for every other request, an edit within the file, a
// file that is not a plain file, larger than 64 MiB, or outside the folder.
class CsvGrowth final : public ProjectFileLabeler {
 public:
  using ProjectFileLabeler::ProjectFileLabeler;
  std::optional<std::string> approval(const ApprovalRequest& request) const override;
};

// Answers the approval of a files.edit call whose edits each set one cell of a sheet (.xlsx,
// .xlsm, .csv, .tsv) that is already in the file: each cell with its value now and the value it
// gets ("B2: 100 → 110", "Totals!C4: empty → 12"), so the person sees what changes. Nothing for
// every other request, an edit of several cells or past the file's end (the general wording,
// or CsvGrowth's, holds then), a file that does not read, is not a plain file, is larger than
// 16 MiB or lies outside the folder.
class SheetValues final : public ProjectFileLabeler {
 public:
  using ProjectFileLabeler::ProjectFileLabeler;
  std::optional<std::string> approval(const ApprovalRequest& request) const override;
};

}  // namespace vok_turn::labels
