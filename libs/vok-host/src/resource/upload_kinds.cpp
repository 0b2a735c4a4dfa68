// Uploads through the host: the three operation kinds on a chat's file resource, which stage
// files under a key of that chat's own ("upload_parts", "upload_add" into the project's
// folder, then "files_changed" for the added names, "upload_cancel"), and the three owner's
// methods that make a new project of an uploaded folder ("upload_project_parts", "_finish",
// "_cancel", under the page's own id). The staging is uploads.hpp's.
#include <array>
#include <string>

#include "context.hpp"
#include "feature_rows.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "resource/kind_params.hpp"
#include "resource/uploads.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/state.hpp"
#include "vok_runtime/approval/protected_folders.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

const std::filesystem::path& store_root(const Context& x) {
  return x.engine->store()->root();
}

}  // namespace

namespace resource {

namespace {

// The three kinds' input: the page's name of its upload, and the parts of "upload_parts".
struct UploadInput {
  std::string upload;
  Value parts;
};
constexpr auto kUploadInput =
    params::record<UploadInput>(params::field("upload", &UploadInput::upload));
constexpr auto kUploadPartsInput = params::record<UploadInput>(
    params::field("upload", &UploadInput::upload), params::field("parts", &UploadInput::parts));

// The upload's key: the page's name of it within the chat's runtime and session.
std::string upload_key(const Call& call, const UploadInput& input) {
  return scoped_upload(call.ref.location, Value{{"upload", input.upload}});
}

Result<Value> upload_parts_kind(const Context& x, const Call& call, const UploadInput& input,
                                const CancelToken&) {
  return upload::put(store_root(x), upload_key(call, input), input.parts);
}

// A paired device's upload holds nothing that would land in a protected folder: every staged
// path is judged by the files' protected-folder rule (a ".git" inside an uploaded folder is
// another repository's history, and counts).
Status device_may_add(const Context& x, const Call& call, const std::string& key) {
  if (call.by_owner) return {};
  const std::filesystem::path staging = VOK_TRY(upload::folder(store_root(x), key));
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(staging, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Each entry lands under a name not yet taken, so only its text can name a protected one.
    const std::string staged = it->path().lexically_relative(staging).generic_string();
    if (vok_runtime::approval::in_protected_folder(staged)) return device_may_change(call, staged);
  }
  return {};
}

Result<Value> upload_add_kind(const Context& x, const Call& call, const UploadInput& input,
                              const CancelToken&) {
  const std::string key = upload_key(call, input);
  VOK_TRY(device_may_add(x, call, key));
  Value answer = VOK_TRY(upload::add(store_root(x), key, call.folder));
  std::vector<std::string> added;
  for (const Value& name : answer.value("added", Value::array()))
    if (name.is_string()) added.push_back(name.get<std::string>());
  x.resources().files_changed(call.scope, added);
  return answer;
}

Result<Value> upload_cancel_kind(const Context& x, const Call& call, const UploadInput& input,
                                 const CancelToken&) {
  VOK_TRY(upload::cancel(store_root(x), upload_key(call, input)));
  return Value::object();
}

}  // namespace

std::span<const KindRow> upload_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::UploadParts)
          .device()
          .by(inputs::reads<kUploadPartsInput, &upload_parts_kind>)
          .returns(answers::shape<upload::kPartsWritten>),
      kind_row(OperationKind::UploadAdd)
          .device()
          .by(inputs::reads<kUploadInput, &upload_add_kind>)
          .returns_page("UploadAdded"),
      kind_row(OperationKind::UploadCancel)
          .device()
          .by(inputs::reads<kUploadInput, &upload_cancel_kind>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

namespace {

// The names staged entries were added under, by their staged names.
constexpr auto kAddedTypes = std::to_array<answers::PageType>({
    {.member = "as", .type = "Record<string, string>"},
});

}  // namespace

}  // namespace resource

namespace {

// A project's upload, its parts and the name of the project it makes.
struct ProjectUploadParams {
  std::string upload;
  Value parts;
  std::string name;
};
constexpr auto kProjectUploadParams =
    params::record<ProjectUploadParams>(params::field("upload", &ProjectUploadParams::upload));
constexpr auto kProjectPartsParams =
    params::record<ProjectUploadParams>(params::field("upload", &ProjectUploadParams::upload),
                                        params::field("parts", &ProjectUploadParams::parts));
constexpr auto kProjectFinishParams =
    params::record<ProjectUploadParams>(params::field("upload", &ProjectUploadParams::upload),
                                        params::field("name", &ProjectUploadParams::name));

Result<Value> project_parts(const Context& ctx, const ProjectUploadParams& p, const CancelToken&) {
  return upload::put(store_root(ctx), p.upload, p.parts);
}
Result<Value> project_finish(const Context& ctx, const ProjectUploadParams& p, const CancelToken&) {
  return upload::finish(*ctx.engine->store(), p.upload, p.name);
}
Result<Value> project_cancel(const Context& ctx, const ProjectUploadParams& p, const CancelToken&) {
  VOK_TRY(upload::cancel(store_root(ctx), p.upload));
  return answers::done();
}

}  // namespace

std::span<const rows::Row> upload_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("upload_project_parts")
          .owner()
          .local()
          .by(params::reads<kProjectPartsParams, &project_parts>)
          .returns(answers::shape<upload::kPartsWritten>),
      rows::row("upload_project_finish")
          .owner()
          .local()
          .by(params::reads<kProjectFinishParams, &project_finish>)
          .returns_page("UploadedProject"),
      rows::row("upload_project_cancel")
          .owner()
          .local()
          .by(params::reads<kProjectUploadParams, &project_cancel>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

std::span<const rows::PageRecord> upload_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"UploadAdded", answers::typed_record_shape<upload::kAdded, resource::kAddedTypes>},
      {"UploadedProject", answers::record_shape<upload::kMadeProject>},
  });
  return kRecords;
}

}  // namespace vok_host
