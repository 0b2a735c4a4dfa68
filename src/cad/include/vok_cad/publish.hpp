// Crash-safe publication of CAD results into a project: each model or drawing set becomes a
// new revision folder "models/<name>/<revision>" (32 random hexadecimal digits), never
// overwritten.
//
// A publication re-verifies the checks record the sandboxed program wrote against the bytes
// it is about to publish, writes the files into a hidden stage ".vok-cad-pending-<revision>"
// beside the revisions after recording the stage's identity in the store's
// "cad-pending.json", and makes the revision appear whole with one rename that refuses an
// existing target (renameat2 with RENAME_NOREPLACE). After a crash, `recover` either clears
// the record of a revision whose rename had happened (recognised by its identity) or removes
// the unfinished stage and its recorded files; it refuses to touch anything whose identity
// changed, or a stage holding anything else, and then every CAD action that recovers first
// fails with the same message until a person puts it right.
//
// Callers hold the CAD lease (cad.hpp) and run these on a blocking worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vok_cad/error.hpp"
#include "vok_cad/storage/directory.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_tools/action_output.hpp"

namespace vok_cad::publish {

enum class OutputKind { model, drawings };
// Written and read as "model" or "drawings".
VOK_JSON_CODEC(OutputKind);

// One published file of a kind: "<name>.<extension>", at most `limit` bytes.
struct FileRule {
  std::string_view extension;
  std::uint64_t limit;
};

// "model" or "drawings".
std::string_view kind_name(OutputKind kind);
// The kind's files in order: model py, step, stl, json; drawings json, pdf, checks.json. The
// last is the checks record; the first the source.
std::span<const FileRule> files(OutputKind kind);

inline constexpr std::string_view kPendingFile = "cad-pending.json";
inline constexpr std::string_view kStagePrefix = ".vok-cad-pending-";

// The project folder, opened by its canonical path without following a final link.
class Project {
 public:
  static Result<Project> open(const std::filesystem::path& path);
  // "The project folder changed. Reopen it before building" when the path now leads to
  // another folder.
  Result<void> current() const;
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.fd(); }

 private:
  Project(std::filesystem::path path, vok_os::fs::File fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  vok_os::fs::File fd_;
};

// Called after each named step of a publication ("recorded", "staged <file>", "moved");
// tests stop the process there to prove what a crash leaves.
using StepHook = std::function<void(std::string_view step)>;

// Publishes the model files of `stage` (model kind). The output: {"files", "source",
// "preview", "checks", "revision"} and one produced artifact of kind "blob" per file.
Result<vok_tools::ActionOutput> commit(const std::filesystem::path& store, const Project& project,
                                       std::string_view name, const std::filesystem::path& stage,
                                       const StepHook& hook = {});
// The same for drawings.
Result<vok_tools::ActionOutput> commit_drawings(const std::filesystem::path& store,
                                                const Project& project, std::string_view name,
                                                const std::filesystem::path& stage,
                                                const StepHook& hook = {});
// Settles an interrupted publication of the store (see above); nothing pending: success.
Result<void> recover(const std::filesystem::path& store);

// Renames `from` to `to` inside the folder `dir`, refusing an existing `to`.
Result<void> rename_exclusive(int dir, std::string_view from, std::string_view to);

}  // namespace vok_cad::publish
