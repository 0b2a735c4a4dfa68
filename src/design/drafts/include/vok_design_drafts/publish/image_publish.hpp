// Publishing the image a saved edit staged: the image inspected, written to a staged file of
// the project's private staging folder, cloned (or copied whole) into the design workspace
// under its content-addressed name, verified there and recorded as installed in the asset
// registry. Every step that changes a file is preceded by a save of what it will rely on, so
// an interrupted publication resumes at the same digest on the next call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"
#include "vok_design/model/asset.hpp"
#include "vok_design_drafts/assets/asset_registry.hpp"
#include "vok_design_drafts/files/asset_files.hpp"
#include "vok_design_drafts/payload/payload.hpp"
#include "vok_design_drafts/store/draft_store.hpp"

namespace vok_design_drafts {

// A ready saved edit holding a staged image, as loaded for one publication.
struct ImageDraftSnapshot {
  std::string identity;
  Draft draft;
  Reservation reservation;
};

// The saved edit `identity`, loaded and checked; "Saved image is missing" without a staged
// image.
vok_design::Result<ImageDraftSnapshot> load_image_snapshot(const DraftStore& drafts,
                                                           std::string_view identity);
// Under the caller's guard: the saved edit is still the one loaded, ready and accounted for.
vok_design::Status verify_snapshot(const DraftStore& drafts, const ImageDraftSnapshot& snapshot,
                                   const vok_design::atomic::ProjectLock& lock);

struct PublishedImage {
  std::string draft_id;
  std::string document_id;
  std::uint64_t revision = 0;
  std::string digest;
  std::string path;  // ".vokdesign-asset-<digest>"
  std::string media_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Publishes the staged image of the saved edit `identity` into the project.
vok_design::Result<PublishedImage> publish_image(const DraftStore& drafts,
                                                 std::string_view identity,
                                                 PublishOptions options = {});

// Installs the built-in font `family` (one of the catalog's twelve, exact text) into the
// project's content-addressed asset store and answers the design asset that describes it.
vok_design::Result<vok_design::model::Asset> publish_font(
    const vok_design::core_source::CoreSource& source, std::string_view family,
    PublishOptions options = {});

}  // namespace vok_design_drafts
