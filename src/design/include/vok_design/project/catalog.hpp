// Whether the design tool is offered for a project and in which record form, answered from
// the stored records alone (nothing is written or repaired): the format record, then the
// availability record the legacy form derives from its control record, or the point form's
// authority and index, read twice so that a change between the reads is noticed. Beside it,
// the availability value every write of the legacy control record derives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"

namespace vok_design::project {

// The value of "design.availability": the legacy control record is enabled and not terminal.
struct Availability {
  std::uint32_t version = 1;
  std::string project_id;
  bool enabled = false;
  friend bool operator==(const Availability&, const Availability&) = default;
};
VOK_JSON_CODEC(Availability);

enum class CatalogMode : std::uint8_t { unavailable, legacy, point };

// The stored JSON string (standard base64 of the compact JSON) of the availability that the
// legacy control record in `control_bytes` gives the project `owner`.
Result<std::string> availability(std::string_view control_bytes, std::string_view owner);

// The catalog mode of `project`, read through the engine's primary store handle.
Result<CatalogMode> catalog_mode(const core_source::Engine& engine, std::string_view project);

// What `catalog_mode` answers when a write landed between its two reads of the point form's
// records, and how many times a decision is asked in all before that answer stands.
inline constexpr std::string_view kCatalogChanged = "Design catalog changed; retry";
inline constexpr int kCatalogAttempts = 8;

// `decide` asked again while it answers that the catalog changed between its reads, at most
// kCatalogAttempts times in all: a decision met by a write beside it (the person switching
// Studio while the page reads its status) is made afresh rather than reported, and kept, as
// the project's failure. Any other answer is the decision.
template <class Decide>
Result<CatalogMode> settled(Decide decide) {
  for (int attempt = 1;; ++attempt) {
    Result<CatalogMode> mode = decide();
    if (mode || mode.error().message() != kCatalogChanged || attempt >= kCatalogAttempts)
      return mode;
  }
}

// `catalog_mode` of `project`, settled.
Result<CatalogMode> settled_catalog_mode(const core_source::Engine& engine,
                                         std::string_view project);

}  // namespace vok_design::project
