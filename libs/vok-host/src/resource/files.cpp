// The operation kinds on project files: listing, reading (the view, or the text source),
// writing, editing, media bytes, opening in an application, the probe, the version and the
// restore of a kept copy. The work is the project files' (project_files.hpp); a kind files
// the caller's reference with the subscribers first when it reads (a failed read still
// leaves the subscription) and tells the scope's watchers after a change.
#include <array>

#include "approvals.hpp"
#include "context.hpp"
#include "feature_rows.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "resource/kind_params.hpp"
#include "resource/project_files.hpp"
#include "vok_files/access.hpp"
#include "vok_files/snapshot.hpp"
#include "vok_runtime/approval/protected_folders.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/pre_change.hpp"

namespace vok_host::resource {

namespace {

// The kinds' inputs: the file's path when the reference names none ("files": the folder; the
// probe names its file by the reference alone), and what each kind reads besides.
struct FileInput {
  std::string path;
};
constexpr auto kFileInput = params::record<FileInput>(params::field("path", &FileInput::path));
// "file_read": the view, or with "source" the text source.
struct FileReadInput {
  std::string path;
  bool source = false;
};
constexpr auto kFileReadInput = params::record<FileReadInput>(
    params::field("path", &FileReadInput::path), params::field("source", &FileReadInput::source));
// "file_write" and "file_edit": the text or the edits, against the version "base" (none: any).
struct FileChangeInput {
  std::string path;
  std::string text;
  Value edits;
  std::string base;
};
constexpr auto kFileWriteInput = params::record<FileChangeInput>(
    params::field("path", &FileChangeInput::path), params::field("text", &FileChangeInput::text),
    params::field("base", &FileChangeInput::base));
constexpr auto kFileEditInput = params::record<FileChangeInput>(
    params::field("path", &FileChangeInput::path), params::field("edits", &FileChangeInput::edits),
    params::field("base", &FileChangeInput::base));
// "file_restore": the kept copy put back.
struct FileRestoreInput {
  std::string artifact;
};
constexpr auto kFileRestoreInput =
    params::record<FileRestoreInput>(params::field("artifact", &FileRestoreInput::artifact));

// The reference's id when it names a file, else the input's path.
std::string path_of(const Call& call, const std::string& path) {
  return call.ref.id.empty() ? path : call.ref.id;
}

std::optional<std::string> base_of(const FileChangeInput& input) {
  if (input.base.empty()) return std::nullopt;
  return input.base;
}

void changed(const Context& x, const Call& call, std::string path) {
  const std::vector<std::string> paths{std::move(path)};
  x.resources().files_changed(call.scope, paths);
}

Result<Value> files_kind(const Context& x, const Call& call, const FileInput& input,
                         const CancelToken&) {
  x.resources().subscribers().subscribe(ResourceKind::File, call.scope, "*", call.ref, call.owner);
  const auto listing = VOK_TRY(files::list(call.folder, path_of(call, input.path)));
  return files::listing_json(call.folder, listing);
}

Result<Value> file_read_kind(const Context& x, const Call& call, const FileReadInput& input,
                             const CancelToken&) {
  x.resources().subscribers().subscribe(ResourceKind::File, call.scope, call.ref.id, call.ref,
                                        call.owner);
  const std::string path = path_of(call, input.path);
  VOK_TRY(files::present(call.folder, path));
  if (input.source) return files::source(call.folder, path);
  return files::read(call.folder, path);
}

Result<Value> file_write_kind(const Context& x, const Call& call, const FileChangeInput& input,
                              const CancelToken&) {
  const std::string path = path_of(call, input.path);
  VOK_TRY(device_may_change(call, path));
  auto written = VOK_TRY(files::write(call.folder, path, input.text, base_of(input)));
  changed(x, call, call.ref.id);
  return written;
}

Result<Value> file_edit_kind(const Context& x, const Call& call, const FileChangeInput& input,
                             const CancelToken&) {
  const std::string path = path_of(call, input.path);
  VOK_TRY(device_may_change(call, path));
  auto page = VOK_TRY(files::edit(call.folder, path, input.edits, base_of(input)));
  changed(x, call, call.ref.id);
  return page;
}

Result<Value> file_media_kind(const Context&, const Call& call, const FileInput& input,
                              const CancelToken&) {
  return files::media(call.folder, path_of(call, input.path));
}

Result<Value> file_open_kind(const Context&, const Call& call, const FileInput& input,
                             const CancelToken&) {
  if (call.remote) return fail("files on that computer cannot open in a local app");
  VOK_TRY(files::open_in_app(call.folder, path_of(call, input.path)));
  return Value();
}

Result<Value> file_probe_kind(const Context&, const Call& call, const CancelToken&) {
  // The probe names its file by the reference alone.
  VOK_TRY(files::present(call.folder, call.ref.id));
  auto probed = vok_files::snapshot::probe(call.folder, call.ref.id);
  if (!probed) return fail(probed.error().message());
  return files::probe_json(probed->first, std::move(probed->second));
}

Result<Value> file_version_kind(const Context&, const Call& call, const FileInput& input,
                                const CancelToken&) {
  return files::version(call.folder, path_of(call, input.path));
}

Result<Value> file_restore_kind(const Context& x, const Call& call, const FileRestoreInput& input,
                                const CancelToken&) {
  const auto& engine = *x.engine;
  auto restored = vok_runtime::workspace::restore_file(*engine.store(), engine.sniffers(),
                                                       call.scope, input.artifact);
  if (!restored) return fail(restored.error().message());
  changed(x, call, restored->path);
  std::optional<std::string> undo;
  if (restored->undo) undo = restored->undo->str();
  return files::restored_json(restored->path, std::move(undo));
}

}  // namespace

Status device_may_change(const Call& call, std::string_view path) {
  if (call.by_owner) return {};
  const Value input{{"path", std::string(path)}};
  // Where the path really lands counts too: a link made by a code run does not hide ".git".
  if (!vok_runtime::approval::writes_protected("files.write", input, &call.folder)) return {};
  return fail(protected_refusal(path));
}

std::span<const KindRow> file_rows() {
  // A paired device reads and changes the project's files as the person does in the viewer;
  // opening a file in an application of this computer is the owner's.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Files)
          .device()
          .by(inputs::reads<kFileInput, &files_kind>)
          .returns_page("FileListing"),
      kind_row(OperationKind::FileRead)
          .device()
          .by(inputs::reads<kFileReadInput, &file_read_kind>)
          .returns_page("FilePage"),
      kind_row(OperationKind::FileWrite)
          .device()
          .by(inputs::reads<kFileWriteInput, &file_write_kind>)
          .returns(&files::written_members),
      // An edit answers the file as written, as a read shows it.
      kind_row(OperationKind::FileEdit)
          .device()
          .by(inputs::reads<kFileEditInput, &file_edit_kind>)
          .returns_page("FilePage"),
      kind_row(OperationKind::FileMedia)
          .device()
          .by(inputs::reads<kFileInput, &file_media_kind>)
          .returns(&files::media_members),
      kind_row(OperationKind::FileProbe)
          .device()
          .by(inputs::none<&file_probe_kind>)
          .returns_page("FileProbe"),
      kind_row(OperationKind::FileVersion)
          .device()
          .by(inputs::reads<kFileInput, &file_version_kind>)
          .returns(&files::version_members),
      kind_row(OperationKind::FileRestore)
          .device()
          .by(inputs::reads<kFileRestoreInput, &file_restore_kind>)
          .returns_page("FileRestored"),
      kind_row(OperationKind::FileOpen)
          .owner()
          .by(inputs::reads<kFileInput, &file_open_kind>)
          .returns_page("null"),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

std::span<const rows::PageRecord> file_records() {
  return files::records();
}

}  // namespace vok_host
