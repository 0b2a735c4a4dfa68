// The four built-in skill packages for business work that the desktop adds to the engine at
// start, so that agents load them like any installed skill: content operations, marketing
// and sales, business operations, software delivery.
#pragma once

#include <functional>
#include <vector>

#include "vok_runtime/error.hpp"
#include "vok_runtime/skill_package.hpp"

namespace vok_sdk {
class Vok;
}  // namespace vok_sdk

namespace vok_desktop::skills {

// The four packages, in registration order: publisher "VOK", version "0.1.0-preview.1", one
// skill each.
std::vector<vok_runtime::skills::packages::SkillPackage> packages();

// Hands each package, in order, to `add`; the first refusal stops the registration (the later
// packages are not attempted) and is the answer.
vok_runtime::Status register_packages(
    const std::function<vok_runtime::Status(vok_runtime::skills::packages::SkillPackage)>& add);

// Registers the four packages with the facade's engine.
vok_runtime::Status register_skills(vok_sdk::Vok& vok);

}  // namespace vok_desktop::skills
