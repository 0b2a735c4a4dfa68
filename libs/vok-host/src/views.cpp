// The JSON shapes the host answers its surfaces with: the web application manifest, the
// bounded view of a stored artifact, the row of a chat held elsewhere that is working, and
// the sort orders of the host's listings.
#include "vok_host/views.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/host.hpp"
#include "vok_host/params.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

// Reads at most `length` bytes from `offset` of a stored blob without reading the rest.
Result<std::string> read_slice(const std::filesystem::path& path, std::uint64_t offset,
                               std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("could not read the artifact");
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(static_cast<std::size_t>(length), '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  if (in.bad()) return fail("could not read the artifact");
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

Value Host::manifest(std::string_view title) {
  // The least manifest an installed page needs; its theme colour is the page's accent.
  const UiInfo& ui = setup_.ui;
  Value icons = Value::array();
  if (ui.logo) icons.push_back(Value{{"src", *ui.logo}, {"sizes", "any"}});
  return Value{{"name", std::string(title)},
               {"short_name", std::string(title)},
               {"start_url", "/"},
               {"scope", "/"},
               {"display", "standalone"},
               {"theme_color", ui.accent.value_or("#ffffff")},
               {"background_color", "#ffffff"},
               {"icons", std::move(icons)}};
}

Result<Value> Host::artifact_in(std::string_view project, std::string_view reference,
                                const Value& params) const {
  const auto& store = *engine_->store();
  auto found = store.projects().resolve_artifact(project, reference);
  if (!found) return fail(found.error().message());
  // Artifacts kept under the agents of a project's orchestrator are looked up there once
  // orchestrators list their agents; none does yet.
  if (!*found) return fail("artifact not found");
  const vok_core::Artifact& artifact = **found;
  const auto path = store.blobs().path(artifact.id.str());
  if (!path) return fail("artifact not found");
  std::error_code size_error;
  const std::uint64_t total = std::filesystem::file_size(*path, size_error);
  if (size_error) return fail(fmt::format("could not read the artifact: {}", size_error.message()));
  const std::uint64_t offset = std::min(params::count(params, "offset").value_or(0), total);
  const std::uint64_t cap = std::min(
      params::count(params, "length").value_or(views::kArtifactSlice), views::kArtifactSliceMost);
  const std::uint64_t end = offset + std::min(cap, total - offset);
  const std::string slice = VOK_TRY(read_slice(*path, offset, end - offset));
  const bool text = vok_core::text::valid_utf8(slice);
  auto summary = vok_core::json::to_value(vok_core::artifact::ArtifactSummary::from(artifact),
                                          vok_core::json::InvalidUtf8::replace);
  if (!summary) return fail(summary.error().message());
  Value out = Value::object();
  out["artifact"] = std::move(*summary);
  out["offset"] = offset;
  out["length"] = slice.size();
  out["total"] = total;
  out["text"] = text ? Value(slice) : Value();
  out["hex"] = !text || params::flag(params, "hex", false)
                   ? Value(vok_core::hash::to_hex(
                         reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()))
                   : Value();
  return out;
}

std::optional<Value> Host::held_working_row(std::string_view session,
                                            std::string_view input) const {
  auto held = vok_interact::held::get(*engine_, session);
  if (!held) return std::nullopt;
  return Value{{"session", held->session},
               {"title", held->title},
               {"project", held->project},
               {"input", std::string(input)},
               {"place", held->place}};
}

namespace views {

namespace {

std::uint64_t updated_ms(const Value& row) {
  return params::count(row, "updated_ms").value_or(0);
}

std::string updated_at(const Value& row) {
  if (!row.is_object()) return {};
  auto it = row.find("updated_at");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void newest_by_updated_ms(std::vector<Value>& rows) {
  std::ranges::stable_sort(rows, std::greater<>{}, updated_ms);
}

void newest_by_updated_at(std::vector<Value>& rows) {
  std::ranges::stable_sort(rows, std::greater<>{}, updated_at);
}

}  // namespace views

}  // namespace vok_host
