// The field tables of a skill package, its skills and a listed package's view (package.hpp),
// for whoever declares their JSON shapes (the host's page records) beside the codec that writes
// them. Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_runtime/skill_package.hpp"

namespace vok_runtime::skills::packages::records {

// A package and its skills refuse a member they do not name.
inline constexpr vok_core::json::Policy kClosed{.refuse_unknown_keys = true};

inline constexpr auto kPackagedSkill = vok_core::json::record<PackagedSkill>(
    "struct PackagedSkill", kClosed, vok_core::json::field("name", &PackagedSkill::name),
    vok_core::json::field("files", &PackagedSkill::files));

inline constexpr auto kSkillPackage = vok_core::json::record<SkillPackage>(
    "struct SkillPackage", kClosed, vok_core::json::field("id", &SkillPackage::id),
    vok_core::json::field("name", &SkillPackage::name),
    vok_core::json::field("summary", &SkillPackage::summary),
    vok_core::json::field("publisher", &SkillPackage::publisher),
    vok_core::json::field("version", &SkillPackage::version),
    vok_core::json::field("skills", &SkillPackage::skills));

inline constexpr auto kPackageView = vok_core::json::record<PackageView>(
    "struct PackageView", vok_core::json::field("id", &PackageView::id),
    vok_core::json::field("name", &PackageView::name),
    vok_core::json::field("summary", &PackageView::summary),
    vok_core::json::field("publisher", &PackageView::publisher),
    vok_core::json::field("version", &PackageView::version),
    vok_core::json::field("digest", &PackageView::digest),
    vok_core::json::field("skills", &PackageView::skills),
    vok_core::json::field("installed", &PackageView::installed),
    vok_core::json::field("installed_version", &PackageView::installed_version),
    vok_core::json::field("update_available", &PackageView::update_available),
    vok_core::json::field("available", &PackageView::available),
    vok_core::json::field("error", &PackageView::error));

}  // namespace vok_runtime::skills::packages::records
