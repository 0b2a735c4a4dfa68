// Session ids, folders and manifests.
#include "drovik_core/session/session.hpp"

#include <fmt/format.h>

#include "drovik_core/storage/private_file.hpp"
#include "drovik_core/storage/state_root.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_os/log.hpp"

namespace drovik_core::session {

namespace {

constexpr auto kTraceModes = json::vocabulary<SessionTraceMode>({
    {"on", SessionTraceMode::on},
    {"off", SessionTraceMode::off},
});
constexpr auto kArtifactModes = json::vocabulary<ArtifactsMode>({
    {"full", ArtifactsMode::full},
    {"events", ArtifactsMode::events},
});

}  // namespace

json::Status json_write(json::Writer& w, const SessionTraceMode& v) {
  return kTraceModes.write(w, v);
}
json::Status json_read(const json::In& in, SessionTraceMode& v) {
  return kTraceModes.read(in, v);
}
json::Status json_write(json::Writer& w, const ArtifactsMode& v) {
  return kArtifactModes.write(w, v);
}
json::Status json_read(const json::In& in, ArtifactsMode& v) {
  return kArtifactModes.read(in, v);
}

namespace {

// Unknown keys are skipped; any key given twice is refused, an unknown one included.
constexpr auto kManifest = json::record<SessionManifest>(
    "struct SessionManifest", json::Policy{.refuse_repeated_keys = true},
    json::field("id", &SessionManifest::id), json::field("name", &SessionManifest::name),
    json::field("created_at", &SessionManifest::created_at),
    json::field("ended_at", &SessionManifest::ended_at).or_default(),
    json::field("trace", &SessionManifest::trace).or_default(),
    json::field("artifacts", &SessionManifest::artifacts).or_default(),
    json::field("cursor_overlay", &SessionManifest::cursor_overlay).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(SessionManifest, kManifest)

AppResult<std::filesystem::path> drovik_dir() {
  return storage::resolve_configured_state_root();
}

AppResult<std::filesystem::path> session_dir(std::string_view id) {
  if (auto valid = validate_session_id(id); !valid) return std::unexpected(AppError(valid.error()));
  const auto root = VOK_TRY(storage::resolve_configured_state_root());
  return root / "sessions" / std::string(id);
}

AppResult<std::optional<SessionManifest>> read_manifest(std::string_view id) {
  const auto dir = VOK_TRY(session_dir(id));
  const auto path = dir / "session.json";
  const auto warn = [&](std::string_view error) {
    vok_os::log::warn(
        "drovik_core::session",
        fmt::format("ignoring unreadable session manifest {}: {}", path.string(), error));
  };
  auto bytes = storage::read_private_bounded(path, 65'536);
  if (!bytes) {
    if (bytes.error().kind() != vok_os::IoErrorKind::not_found) warn(bytes.error().message());
    return std::optional<SessionManifest>();
  }
  auto manifest = json::from_text<SessionManifest>(*bytes);
  if (!manifest) {
    warn(manifest.error().message());
    return std::optional<SessionManifest>();
  }
  return std::optional<SessionManifest>(std::move(*manifest));
}

}  // namespace drovik_core::session

namespace drovik_core {

AdapterError trace_error_with_disposition(AppError error, DeliveryDisposition delivery) {
  if (const AdapterError* e = error.adapter()) return AdapterError(*e).with_delivery(delivery);
  return AdapterError(ErrorCode::internal, error.display())
      .with_retry(RetryDisposition::unsafe)
      .with_delivery(delivery);
}

}  // namespace drovik_core
