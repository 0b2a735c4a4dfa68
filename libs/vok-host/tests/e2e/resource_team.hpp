// A host whose projects have real orchestrators, called through the method "resource" on the
// window's chat: references of the chat's project and of its other resources, and the call's
// answer or error text.
#pragma once

#include <string>
#include <string_view>

#include "team_fixture.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_host::testing {

// A paired phone: what a device may run.
inline const vok_server::HostCaller kTeamPhone{.via = vok_server::HostCaller::Via::server,
                                               .scope = vok_server::CallerScope::device,
                                               .owner = "web:phone",
                                               .device = "Desk \u203a Phone",
                                               .origin = {}};

// The calls of a host's fixture `fixture()` through "resource" on the window's chat.
template <class Self>
struct ResourceCalls {
  Host& host() { return *static_cast<Self&>(*this).fixture().host; }
  Json location() { return (*call_host(host(), "summary"))["location"]; }
  std::string project() {
    return static_cast<Self&>(*this).fixture().x().picture().project()->id.str();
  }
  Json ref(std::string kind = "project", std::string id = "") {
    return Json{{"location", location()}, {"kind", std::move(kind)}, {"id", std::move(id)}};
  }
  Result<Value> op(std::string_view kind, Json input = nullptr, Json ref_json = nullptr,
                   const vok_server::HostCaller& caller = kOwner) {
    if (ref_json.is_null()) ref_json = ref();
    return call_host(host(), "resource",
                     Json{{"ref", std::move(ref_json)},
                          {"operation", Json{{"kind", kind}, {"input", std::move(input)}}}},
                     caller);
  }
  // The answer, failing the test with the error when there is one.
  Json ok(std::string_view kind, Json input = nullptr, Json ref_json = nullptr) {
    auto r = op(kind, std::move(input), std::move(ref_json));
    EXPECT_TRUE(r) << kind << ": " << (r ? "" : r.error().chain());
    return r ? *r : Json();
  }
  // The answer as its caller reads it, from the answer's text: where an answer holds text
  // already written (a task's logged events), only the text shows it.
  Json read(std::string_view kind, Json input = nullptr, Json ref_json = nullptr) {
    auto r = op(kind, std::move(input), std::move(ref_json));
    EXPECT_TRUE(r) << kind << ": " << (r ? "" : r.error().chain());
    if (!r) return Json();
    auto again = vok_core::json::parse(vok_core::json::dump(*r));
    EXPECT_TRUE(again) << kind << ": the answer's text does not read";
    return again ? std::move(*again) : Json();
  }
  std::string error(std::string_view kind, Json input = nullptr, Json ref_json = nullptr) {
    auto r = op(kind, std::move(input), std::move(ref_json));
    return r ? "(answered " + vok_core::json::dump(*r) + ")" : r.error().message();
  }
};

struct ResourceTeam : ResourceCalls<ResourceTeam> {
  TeamHost t;
  HostFixture& fixture() { return t.f; }
  SharedOrchestrator orchestrator() { return t.orchestrator(project()); }
};

}  // namespace vok_host::testing
