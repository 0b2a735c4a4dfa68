// Crash-safe revision publication (publish.hpp).
//
// The order of a publication, and what a crash at each point leaves:
//   verify      nothing new
//   folders     models/<name> and an empty stage, no record (left alone)
//   recorded    the record and a stage with some files: recover removes both
//   moved       the record and the whole revision: recover clears the record
//   done        the revision, no record
// Every flush is fsync of the descriptor, so the record is on disk before the first file is
// written and the rename is on disk before the record is cleared.
#include "vok_cad/publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/random.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained.hpp"

namespace vok_cad::publish {

namespace {

namespace json = vok_core::json;
using storage::Directory;
using storage::Identity;
using Value = nlohmann::ordered_json;

// Publishes a finished set of output files as a new revision folder inside the project, and
// repairs a publication that was interrupted. The files are read into memory once, verified there,
// written to a hidden-until-complete stage folder and moved into place by one rename. A single
// pending record in the store describes the publication under way, and both the next commit and a
// direct call of recover act on it. Folders are compared by device and inode, so one replaced
// under the same path is noticed.
constexpr std::uint64_t kMiB = 1048576;
// The order matters: verify and the reply take the STL at index 2, the reply takes the source at
// index 0, and commit_kind parses the last file as the checks.
constexpr FileRule kModel[] = {
    {"py", 65536}, {"step", 16 * kMiB}, {"stl", 16 * kMiB}, {"json", 16384}};
// For the name "bracket" these give bracket.json, bracket.pdf and bracket.checks.json; the PDF
// must stay at index 1 and the checks last.
constexpr FileRule kDrawings[] = {{"json", 65536}, {"pdf", 16 * kMiB}, {"checks.json", 16384}};

// These words are also what the pending record stores, so a changed word makes a record written
// earlier unreadable.
constexpr auto kKinds = json::vocabulary<OutputKind>({
    {"model", OutputKind::model},
    {"drawings", OutputKind::drawings},
});

// A folder's identity as the record holds it: [device, inode], two numbers exactly.
struct RecordedIdentity {
  Identity id;
};

// Written as a plain array, for example [2049, 131] for device 2049 and inode 131.
json::Status json_write(json::Writer& w, const RecordedIdentity& v) {
  return json::Codec<std::vector<std::uint64_t>>::write(w, {v.id.device, v.id.inode});
}
json::Status json_read(const json::In& in, RecordedIdentity& out) {
  std::vector<std::uint64_t> pair;
  VOK_TRY(json::Codec<std::vector<std::uint64_t>>::read(in, pair));
  // Both numbers are needed to tell folders apart, so a shorter or longer array is refused, not
  // padded or cut.
  if (pair.size() != 2)
    return std::unexpected(json::invalid_length(pair.size(), "a tuple of size 2"));
  out.id = Identity{pair[0], pair[1]};
  return {};
}

// cad-pending.json.
struct Pending {
  // The canonical project path, which recover opens again.
  std::string project;
  RecordedIdentity root;
  // Identity of models/<name>, the folder that holds both the stage and the revisions.
  RecordedIdentity parent;
  // Identity of the stage. A rename keeps the inode, so after the move it identifies the revision
  // folder as well.
  RecordedIdentity directory;
  std::string name;
  // 32 hex digits: the final folder's name and, behind kStagePrefix, the stage's name.
  std::string revision;
  // The files recover may delete; it accepts only the list that kind and name produce.
  std::vector<std::string> files;
  OutputKind kind = OutputKind::model;
};

constexpr auto kPending = json::record<Pending>(
    "struct Pending", json::field("project", &Pending::project),
    json::field("root", &Pending::root), json::field("parent", &Pending::parent),
    json::field("directory", &Pending::directory), json::field("name", &Pending::name),
    json::field("revision", &Pending::revision), json::field("files", &Pending::files),
    json::field("kind", &Pending::kind));

VOK_JSON_CODEC(Pending);
VOK_JSON_CODEC_FROM(Pending, kPending)

bool same(const RecordedIdentity& recorded, const Identity& id) {
  return recorded.id == id;
}

// One name helper of this module: a single component, "Invalid CAD output name" otherwise.
Result<std::string> component(std::string_view text) {
  auto checked = storage::name(text);
  if (!checked) return std::unexpected(Error("Invalid CAD output name"));
  return checked;
}

Result<vok_os::fs::File> open_at(int dir, std::string_view entry, int flags) {
  const std::string checked = VOK_TRY(component(entry));
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO from
  // stalling the open. The mode counts only when a flag creates the file.
  const int fd = ::openat(dir, checked.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  return vok_os::fs::File(fd);
}

// A folder below `dir`, created with mode 0700 first when asked; no owner check.
Result<vok_os::fs::File> folder_at(int dir, std::string_view entry, bool create) {
  const std::string checked = VOK_TRY(component(entry));
  // An entry that already exists is accepted here; the open below then refuses it unless it is a
  // real folder.
  if (create && ::mkdirat(dir, checked.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::last_os_error());
  return open_at(dir, checked, O_RDONLY | O_DIRECTORY);
}

// Removes the record, then flushes the store folder.
Result<void> clear(const std::filesystem::path& store) {
  auto dir = VOK_TRY(Directory::root(store, false));
  VOK_TRY(Directory::unlink_raw(dir.fd(), kPendingFile));
  return dir.sync();
}

// Keeps the order of the rule table, so index i of the names, limits and bytes is the same file.
std::vector<std::string> file_names(OutputKind kind, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& rule : files(kind))
    out.push_back(std::string(name) + "." + std::string(rule.extension));
  return out;
}

// The type test comes first because get<double> throws on a value that is not a number.
bool positive_finite(const Value& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0;
}

// The checks record's verification against the bytes to be published.
Result<void> verify(OutputKind kind, const Value& checks, const std::vector<std::string>& bytes) {
  // A missing key or a value of another type counts as a mismatch and raises no exception.
  auto text = [&](const char* key, std::string_view want) {
    auto it = checks.find(key);
    return it != checks.end() && it->is_string() && it->get<std::string>() == want;
  };
  auto truth = [&](const char* key) {
    auto it = checks.find(key);
    return it != checks.end() && it->is_boolean() && it->get<bool>();
  };
  if (!checks.is_object()) {
    return std::unexpected(Error(kind == OutputKind::model ? "CAD output failed validation"
                                                           : "Drawing output failed validation"));
  }
  if (kind == OutputKind::model) {
    auto bounds = checks.find("bounds");
    // The size is tested before the elements are indexed. Hashing the STL bytes again ties the
    // checks to this very preview, so checks left from another export fail.
    const bool ok = text("format", "vok.cad.v1") && text("units", "mm") && truth("valid") &&
                    text("preview_sha256", vok_core::hash::sha256_hex(bytes[2])) &&
                    bounds != checks.end() && bounds->is_array() && bounds->size() == 3 &&
                    positive_finite((*bounds)[0]) && positive_finite((*bounds)[1]) &&
                    positive_finite((*bounds)[2]);
    if (!ok) return std::unexpected(Error("CAD output failed validation"));
    return {};
  }
  auto pages = checks.find("pages");
  // Six to nine pages pass. The integer test refuses a page count such as 7.0, which JSON parsing
  // yields as a floating-point value.
  const bool ok = text("format", "vok.drawings.v1") && text("units", "mm") && truth("valid") &&
                  text("pdf_sha256", vok_core::hash::sha256_hex(bytes[1])) &&
                  bytes[1].starts_with("%PDF-") && pages != checks.end() &&
                  pages->is_number_integer() && pages->get<std::int64_t>() >= 6 &&
                  pages->get<std::int64_t>() <= 9;
  if (!ok) return std::unexpected(Error("Drawing output failed validation"));
  return {};
}

// Reads one file that must lie inside the stage. The size is tested before the read for an early
// refusal, and again on the bytes, since the file may have grown in between; an empty file is
// refused.
Result<std::string> read_staged(const std::filesystem::path& stage, const std::string& file,
                                std::uint64_t limit) {
  auto opened = vok_os::fs::open_within(stage, stage / file);
  if (!opened) return std::unexpected(Error(opened.error()));
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0) return std::unexpected(Error::last_os_error());
  // A file exactly at its limit passes: 65536 bytes are accepted for the Python source, 65537 are
  // not.
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(Error("CAD output exceeds its size limit: " + file));
  std::string bytes =
      VOK_TRY(storage::read_open_file(opened->fd(), static_cast<std::uint64_t>(st.st_size), limit));
  if (bytes.empty() || bytes.size() > limit)
    return std::unexpected(Error("Invalid CAD output size: " + file));
  return bytes;
}

// The bytes held in memory are the ones verified, written and returned, so a change to the
// caller's stage after the read has no effect. An error after the record is written leaves it in
// place for the next recover.
Result<vok_tools::ActionOutput> commit_kind(OutputKind kind, const std::filesystem::path& store,
                                            const Project& project, std::string_view name,
                                            const std::filesystem::path& stage,
                                            const StepHook& hook) {
  auto step = [&](std::string_view what) {
    if (hook) hook(what);
  };
  VOK_TRY(project.current());
  // The store has one record file, so an earlier interruption must be settled before a new record
  // takes its place. If recover fails, nothing is published.
  VOK_TRY(recover(store));
  const auto names = file_names(kind, name);
  const auto rules = files(kind);
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i < names.size(); ++i)
    bytes.push_back(VOK_TRY(read_staged(stage, names[i], rules[i].limit)));
  Value checks;
  try {
    checks = Value::parse(bytes.back());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  VOK_TRY(verify(kind, checks, bytes));

  auto models = VOK_TRY(folder_at(project.fd(), "models", true));
  auto output = VOK_TRY(folder_at(models.fd(), name, true));
  unsigned char random[16];
  if (!vok_core::random::fill(random, sizeof random))
    return std::unexpected(Error("Cannot allocate a CAD revision"));
  // 16 random bytes become 32 hex digits, the form hex32 demands on recovery.
  const std::string revision = vok_core::hash::to_hex(random, sizeof random);
  const std::string stage_name = std::string(kStagePrefix) + revision;
  // An existing entry is an error here, unlike in folder_at, because the stage must be new and
  // empty.
  if (::mkdirat(output.fd(), stage_name.c_str(), 0700) != 0)
    return std::unexpected(Error::last_os_error());
  auto staged = VOK_TRY(folder_at(output.fd(), stage_name, false));

  // Identities come from the open descriptors, so they describe the folders actually used even if
  // a path is changed meanwhile.
  Pending pending{.project = project.path().string(),
                  .root = {VOK_TRY(storage::identity_of(project.fd()))},
                  .parent = {VOK_TRY(storage::identity_of(output.fd()))},
                  .directory = {VOK_TRY(storage::identity_of(staged.fd()))},
                  .name = std::string(name),
                  .revision = revision,
                  .files = names,
                  .kind = kind};
  auto record = json::to_text(pending);
  if (!record) return std::unexpected(Error(record.error().message()));
  auto store_dir = VOK_TRY(Directory::root(store, false));
  VOK_TRY(store_dir.write(kPendingFile, *record));
  step("recorded");

  for (std::size_t i = 0; i < names.size(); ++i) {
    // O_EXCL makes an entry that already has this name fail the publication instead of being
    // overwritten.
    auto file = VOK_TRY(open_at(staged.fd(), names[i], O_WRONLY | O_CREAT | O_EXCL));
    VOK_TRY(file.write_all(bytes[i]));
    VOK_TRY(storage::flush(file.fd()));
    VOK_TRY(file.close());
    step("staged " + names[i]);
  }
  // Flushing a file does not flush its name: the stage folder holds the file names, and the output
  // folder holds the stage's own name.
  VOK_TRY(storage::flush(staged.fd()));
  VOK_TRY(storage::flush(output.fd()));
  VOK_TRY(project.current());
  // Walks models/<name> again by name. If it now leads to another folder, the rename would still
  // succeed through the old descriptor, but the paths in the reply would point elsewhere.
  auto models_again = VOK_TRY(folder_at(project.fd(), "models", false));
  auto output_again = VOK_TRY(folder_at(models_again.fd(), name, false));
  if (VOK_TRY(storage::identity_of(output_again.fd())) !=
      VOK_TRY(storage::identity_of(output.fd())))
    return std::unexpected(Error("The CAD output folder changed"));
  // The rename is atomic, so the revision name appears with all its files or not at all.
  VOK_TRY(rename_exclusive(output.fd(), stage_name, revision));
  VOK_TRY(storage::flush(output.fd()));
  step("moved");
  VOK_TRY(clear(store));

  // Reply paths are relative to the project, such as models/bracket/<revision>/bracket.step.
  const std::string base = "models/" + std::string(name) + "/" + revision + "/";
  Value paths = Value::array();
  vok_tools::ActionOutput out{Value()};
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back(base + names[i]);
    out.produced.push_back(
        vok_tools::ProducedArtifact::bytes(vok_tools::ArtifactKind::Fixed::Blob, names[i], bytes[i])
            .at(base + names[i]));
  }
  // Index of the STL for a model and of the PDF for drawings; it must follow the rule tables.
  const std::size_t preview = kind == OutputKind::model ? 2 : 1;
  Value reply = Value::object();
  reply["files"] = paths;
  reply["source"] = paths[0];
  reply["preview"] = paths[preview];
  reply["checks"] = checks;
  reply["revision"] = revision;
  *out.output = std::move(reply);
  return out;
}

constexpr std::uint64_t kMostPending = 16384;

// Whether the store's pending record is a file above its limit: the one refusal of the read
// that the record answers with its own message (a record that is no regular file answers with
// the read's).
bool oversized(int store) {
  struct stat st {};
  // A symbolic link is examined as itself, not as its target, so it does not count as a regular
  // file.
  return ::fstatat(store, std::string(kPendingFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMostPending;
}

// The text becomes part of folder names, and accepting only hex digits keeps slashes and dots out.
// Upper-case digits pass too.
bool hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

VOK_JSON_CODEC_FROM(OutputKind, kKinds)

std::string_view kind_name(OutputKind kind) {
  return kKinds.text(kind);
}

// The span points at a constant table, so it stays valid for the whole run.
std::span<const FileRule> files(OutputKind kind) {
  if (kind == OutputKind::model) return kModel;
  return kDrawings;
}

// Keeps the canonical path and an open descriptor side by side; current later compares what the
// path leads to with what the descriptor holds.
Result<Project> Project::open(const std::filesystem::path& path) {
  auto canonical = vok_os::dirs::canonicalize(path);
  if (!canonical) return std::unexpected(Error(canonical.error()));
  const int fd = ::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  return Project(*canonical, vok_os::fs::File(fd));
}

// Opens the stored path afresh and compares identities. If the folder was moved away and another
// created at the same path, the open succeeds but the inode differs, and the change is reported.
Result<void> Project::current() const {
  constexpr std::string_view kChanged = "The project folder changed. Reopen it before building";
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(std::string(kChanged)));
  vok_os::fs::File again(fd);
  if (VOK_TRY(storage::identity_of(again.fd())) != VOK_TRY(storage::identity_of(fd_.fd())))
    return std::unexpected(Error(std::string(kChanged)));
  return {};
}

Result<void> rename_exclusive(int dir, std::string_view from, std::string_view to) {
  const std::string a = VOK_TRY(storage::name(from));
  const std::string b = VOK_TRY(storage::name(to));
  // A plain rename may replace an empty folder of the target name; RENAME_NOREPLACE fails with
  // EEXIST instead.
  if (::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(Error::last_os_error());
  return {};
}

Result<vok_tools::ActionOutput> commit(const std::filesystem::path& store, const Project& project,
                                       std::string_view name, const std::filesystem::path& stage,
                                       const StepHook& hook) {
  return commit_kind(OutputKind::model, store, project, name, stage, hook);
}

Result<vok_tools::ActionOutput> commit_drawings(const std::filesystem::path& store,
                                                const Project& project, std::string_view name,
                                                const std::filesystem::path& stage,
                                                const StepHook& hook) {
  return commit_kind(OutputKind::drawings, store, project, name, stage, hook);
}

// Which folder exists decides the outcome: a stage is removed, while a revision already moved is
// kept. Every identity is compared before anything is deleted, and a mismatch returns an error
// with the record kept, so commits to this store fail until it is settled.
Result<void> recover(const std::filesystem::path& store) {
  auto dir = VOK_TRY(Directory::root(store, false));
  auto text = dir.read(kPendingFile, kMostPending);
  if (!text) {
    // No record means no interrupted publication, which is success.
    if (text.error().not_found()) return {};
    const std::string& why = text.error().message();
    // The storage errors are told apart by their exact text, so rewording them there changes the
    // answer here.
    if ((why == "Invalid CAD storage file" && oversized(dir.fd())) ||
        why == "CAD storage file is too large")
      return std::unexpected(Error("Invalid CAD pending record"));
    return std::unexpected(text.error());
  }
  auto pending = json::from_text<Pending>(*text);
  if (!pending) return std::unexpected(Error(pending.error().message()));
  if (!hex32(pending->revision)) return std::unexpected(Error("Invalid CAD revision"));
  auto project = VOK_TRY(Project::open(pending->project));
  if (!same(pending->root, VOK_TRY(storage::identity_of(project.fd()))))
    return std::unexpected(Error("The interrupted CAD project's folder changed"));
  auto models = VOK_TRY(folder_at(project.fd(), "models", false));
  auto output = VOK_TRY(folder_at(models.fd(), pending->name, false));
  if (!same(pending->parent, VOK_TRY(storage::identity_of(output.fd()))))
    return std::unexpected(Error("The interrupted CAD output folder changed"));

  const std::string stage_name = std::string(kStagePrefix) + pending->revision;
  auto staged = folder_at(output.fd(), stage_name, false);
  // Without a stage that opens, the rename must have happened. If the revision folder cannot be
  // opened either, the error is returned and the record stays.
  if (!staged) {
    auto revision = VOK_TRY(folder_at(output.fd(), pending->revision, false));
    if (!same(pending->directory, VOK_TRY(storage::identity_of(revision.fd()))))
      return std::unexpected(Error("The interrupted CAD revision changed"));
    return clear(store);
  }
  if (!same(pending->directory, VOK_TRY(storage::identity_of(staged->fd()))))
    return std::unexpected(Error("The interrupted CAD staging folder changed"));
  // The list is rebuilt from kind and name, so an altered record cannot direct the deletion to
  // other files.
  if (pending->files != file_names(pending->kind, pending->name))
    return std::unexpected(Error("Invalid CAD pending file list"));
  const auto present = VOK_TRY(Directory::names_capped(staged->fd(), std::nullopt));
  // All entries are examined before the first is removed, so one foreign entry leaves the whole
  // stage untouched.
  for (const auto& entry : present) {
    if (std::find(pending->files.begin(), pending->files.end(), entry) == pending->files.end())
      return std::unexpected(
          Error("The interrupted CAD folder contains other files; keep it for review"));
    auto file = open_at(staged->fd(), entry, O_RDONLY);
    struct stat st {};
    if (!file || ::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(Error("Interrupted CAD output is not a regular file"));
  }
  for (const auto& entry : pending->files) VOK_TRY(Directory::unlink_raw(staged->fd(), entry));
  // Removes only an empty folder, so an entry added since the listing makes this fail and keeps
  // the record.
  if (::unlinkat(output.fd(), stage_name.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(Error::last_os_error());
  // The removal must reach the disk before the record goes; otherwise a crash could leave a stage
  // that no record mentions.
  VOK_TRY(storage::flush(output.fd()));
  return clear(store);
}

}  // namespace vok_cad::publish
