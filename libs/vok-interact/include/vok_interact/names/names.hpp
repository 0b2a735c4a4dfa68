// The names this layer gives: a project name no other project bears.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_core/project.hpp"

namespace vok_interact::names {

// A name no project of `projects` bears: `name`, else "{name} {n}" for the first free n ≥ 2.
std::string unique_name(std::string_view name, const std::vector<vok_core::Project>& projects);

}  // namespace vok_interact::names
