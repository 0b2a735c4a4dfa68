// The work target's field tables (see work_target.hpp).
#include "vok_orchestrate/spec/work_target.hpp"

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::spec {

namespace json = vok_core::json;

namespace {

// Each alternative has its own table, which kTarget uses for the fields that sit beside the tag.
constexpr auto kGeneral = json::record<target::General>(
    "struct variant WorkTarget::General", json::field("model", &target::General::model));
constexpr auto kAgent = json::record<target::Agent>("struct variant WorkTarget::Agent",
                                                    json::field("name", &target::Agent::name));
// The "kind" value picks the alternative, so {"kind":"agent","name":"x"} reads as target::Agent
// with name x. Both json_write and json_read go through this table; a new alternative needs an
// entry here and in the std::variant list.
constexpr auto kTarget = json::tagged<std::variant<target::General, target::Agent>>(
    "internally tagged enum WorkTarget", "kind",
    json::variant<target::General>("general", kGeneral),
    json::variant<target::Agent>("agent", kAgent));

}  // namespace

json::Status json_write(json::Writer& w, const WorkTarget& v) {
  return kTarget.write(w, v);
}
json::Status json_read(const json::In& in, WorkTarget& out) {
  return kTarget.read(in, out);
}

}  // namespace vok_orchestrate::spec
