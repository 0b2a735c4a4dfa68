// The field table of a skill's view (skills.hpp), for whoever declares its JSON shape (the
// host's page records) beside the codec that writes it. Include it from sources: it brings in
// the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_interact/skills/skills.hpp"

namespace vok_interact::skills::records {

inline constexpr auto kSkillView = vok_core::json::record<SkillView>(
    "struct SkillView", vok_core::json::field("name", &SkillView::name),
    vok_core::json::field("description", &SkillView::description),
    vok_core::json::field("scope", &SkillView::scope),
    vok_core::json::field("chat", &SkillView::chat),
    vok_core::json::field("package", &SkillView::package).optional());

}  // namespace vok_interact::skills::records
