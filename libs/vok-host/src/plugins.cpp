// The capability and plug-in methods (plugins.hpp): the capability list of the current chat's
// project, the computer switch, the MCP plug-ins and the marketplace choices, as rows of the
// method table. Every row is the owner's: a paired device may list nothing here and change
// nothing, and a plug-in's server runs programs as the person.
//
// "plugin_add" asks the person on the current chat's approval card before anything starts
// (vok_interact::plugins::add): the interaction is locked only to take its gate and project.
// "capability_connect" {"id"} starts the connections' sign-in and answers {"url"}, the address
// the page opens in the person's browser (the sign-in finishes in the background);
// "capability_disconnect" {"id"} revokes and forgets the account and answers it. Without
// connections both answer "this app connects no accounts". Neither is a paired device's: an
// account connected from a phone would act as the person everywhere.
#include "plugins.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "conversations.hpp"
#include "params.hpp"
#include "vok_connect/connections/connection_records.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_interact/capabilities/capability_records.hpp"
#include "vok_interact/plugins/plugins.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/plugins/plugin_records.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_host::plugins {

using rows::Value;
using CancelToken = vok_os::sync::CancelToken;
namespace caps = vok_interact::capabilities;
namespace plug = vok_interact::plugins;

namespace {

using answers::json_of;

template <class T>
Result<Value> array_of(const std::vector<T>& records) {
  Value out = Value::array();
  for (const auto& r : records) out.push_back(VOK_TRY(json_of(r)));
  return out;
}

Result<Value> failed(const vok_interact::InteractError& e) {
  return std::unexpected(host_error(e));
}

Result<Value> capabilities(const Context& context, const Value&, const CancelToken&) {
  const std::string project = context.conversations.cur()->about().project;
  const auto parts = caps::Parts::of(context.agents().facade());
  return array_of(caps::list_parts_for(
      parts, project.empty() ? std::nullopt : std::optional<std::string>(project)));
}

// "on": whether the capability "id" is on; it must be given.
struct CapabilityTurnParams {
  std::string id;
  Value on;
};
constexpr auto kCapabilityTurnParams = params::record<CapabilityTurnParams>(
    params::field("id", &CapabilityTurnParams::id), params::field("on", &CapabilityTurnParams::on));

Result<Value> capability_turn(const Context& context, const CapabilityTurnParams& params,
                              const CancelToken&) {
  const std::string& id = params.id;
  const Value& on = params.on;
  if (!on.is_boolean()) return fail("capability_turn needs `on`");
  const auto computer = caps::switched_computer(context.agents().facade());
  if (auto turned = caps::turn(computer, id, on.get<bool>()); !turned)
    return failed(turned.error());
  return answers::done();
}

// "id": the capability (or, to disconnect, an account or provider id).
struct CapabilityIdParams {
  std::string id;
};
constexpr auto kCapabilityIdParams =
    params::record<CapabilityIdParams>(params::field("id", &CapabilityIdParams::id));

// {"url"}: where the sign-in starts.
struct SignInAddress {
  std::string url;
};
constexpr auto kSignInAddress =
    answers::record<SignInAddress>(vok_core::json::field("url", &SignInAddress::url));

Result<Value> capability_connect(const Context& context, const CapabilityIdParams& params,
                                 const CancelToken&) {
  auto url = caps::connect(caps::Parts::of(context.agents().facade()), params.id);
  if (!url) return failed(url.error());
  return answers::of(kSignInAddress, SignInAddress{.url = std::move(*url)});
}

Result<Value> capability_disconnect(const Context& context, const CapabilityIdParams& params,
                                    const CancelToken& cancel) {
  auto gone = caps::disconnect(caps::Parts::of(context.agents().facade()), params.id, cancel);
  if (!gone) return failed(gone.error());
  return json_of(*gone);
}

Result<Value> plugins_listed(const Context& context, const Value&, const CancelToken&) {
  if (!context.engine || !context.engine->plugins()) return Value();
  return array_of(plug::list(*context.engine));
}

Result<Value> marketplace_listed(const Context& context, const Value&, const CancelToken&) {
  if (!context.engine || !context.engine->plugins()) return Value();
  return array_of(plug::marketplace(*context.engine));
}

// "marketplace_add" and "marketplace_remove": the marketplace's "id".
struct MarketplaceParams {
  std::string id;
};
constexpr auto kMarketplaceParams =
    params::record<MarketplaceParams>(params::field("id", &MarketplaceParams::id));

Result<Value> marketplace_add(const Context& context, const MarketplaceParams& params,
                              const CancelToken&) {
  auto added = plug::add_marketplace(context.engine, params.id);
  if (!added) return failed(added.error());
  return json_of(*added);
}

Result<Value> marketplace_remove(const Context& context, const MarketplaceParams& params,
                                 const CancelToken&) {
  if (auto removed = plug::remove_marketplace(context.engine, params.id); !removed)
    return failed(removed.error());
  return answers::done();
}

// The current chat's approval gate and project: who is asked before a plug-in is added.
Result<plug::Asking> asking_of(const Context& context, const CancelToken& cancel) {
  auto conv = context.conversations.cur();
  auto ix = conv->lock(cancel);
  if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
  return plug::Asking{
      .gate = (**ix).gate(), .project = (**ix).project().id.str(), .cancel = cancel};
}

// A plug-in by its "spec" (an object), else by the "text" that names it.
struct PluginAddParams {
  Value spec;
  std::string text;
};
constexpr auto kPluginAddParams = params::record<PluginAddParams>(
    params::field("spec", &PluginAddParams::spec), params::field("text", &PluginAddParams::text));

Result<Value> plugin_add(const Context& context, const PluginAddParams& params,
                         const CancelToken& cancel) {
  const plug::Asking asking = VOK_TRY(asking_of(context, cancel));
  const Value& spec = params.spec;
  if (spec.is_object()) {
    auto read = vok_core::json::from_value<plug::PluginSpec>(spec);
    if (!read) return fail(read.error().message());
    auto added = plug::add(context.engine, std::move(*read), asking);
    if (!added) return failed(added.error());
    Value out = Value::array();
    out.push_back(VOK_TRY(json_of(*added)));
    return out;
  }
  auto added = plug::add_text(context.engine, params.text, asking);
  if (!added) return failed(added.error());
  return array_of(*added);
}

// "plugin_remove" and "plugin_restart": the plug-in's "name".
struct PluginNameParams {
  std::string name;
};
constexpr auto kPluginNameParams =
    params::record<PluginNameParams>(params::field("name", &PluginNameParams::name));

Result<Value> plugin_remove(const Context& context, const PluginNameParams& params,
                            const CancelToken&) {
  if (auto removed = plug::remove(context.engine, params.name); !removed)
    return failed(removed.error());
  return answers::done();
}

Result<Value> plugin_restart(const Context& context, const PluginNameParams& params,
                             const CancelToken&) {
  auto restarted = plug::restart(context.engine, params.name);
  if (!restarted) return failed(restarted.error());
  return json_of(*restarted);
}

// A marketplace choice as the page reads it: the time it was picked as its nine numbers.
constexpr auto kChoicePageTypes = std::to_array<answers::PageType>({
    {.member = "added_at", .type = "number[]"},
});

}  // namespace

std::span<const rows::PageRecord> plugin_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"Capability", answers::record_shape<caps::records::kListed>},
      {"ConnectedAccount", answers::record_shape<vok_connect::connections::records::kAccount>},
      {"PluginStatus", answers::record_shape<vok_runtime::plugins::records::kPluginStatus>},
      {"MarketplaceChoice",
       answers::typed_record_shape<vok_runtime::plugins::records::kMarketplacePlugin,
                                   kChoicePageTypes>},
  });
  return kRecords;
}

std::span<const rows::Row> plugin_rows() {
  using rows::row;
  static constexpr auto kRows = std::to_array<rows::Row>({
      row("capabilities")
          .owner()
          .local()
          .by(params::none(&capabilities))
          .returns_page("Capability[]"),
      row("capability_connect")
          .owner()
          .local()
          .by(params::reads<kCapabilityIdParams, &capability_connect>)
          .returns(answers::shape<kSignInAddress>),
      row("capability_turn")
          .owner()
          .held(rows::Relay::computer)
          .by(params::reads<kCapabilityTurnParams, &capability_turn>)
          .returns(answers::shape<answers::kDone>),
      row("capability_disconnect")
          .owner()
          .local()
          .by(params::reads<kCapabilityIdParams, &capability_disconnect>)
          .returns_page("ConnectedAccount"),
      // The plug-ins' statuses; null without a plug-in registry.
      row("plugins")
          .owner()
          .local()
          .by(params::none(&plugins_listed))
          .returns_page("PluginStatus[] | null"),
      row("plugin_add")
          .owner()
          .local()
          .by(params::reads<kPluginAddParams, &plugin_add>)
          .returns_page("PluginStatus[]"),
      row("plugin_remove")
          .owner()
          .local()
          .by(params::reads<kPluginNameParams, &plugin_remove>)
          .returns(answers::shape<answers::kDone>),
      row("plugin_restart")
          .owner()
          .local()
          .by(params::reads<kPluginNameParams, &plugin_restart>)
          .returns_page("PluginStatus"),
      row("marketplace_plugins")
          .owner()
          .local()
          .by(params::none(&marketplace_listed))
          .returns_page("MarketplaceChoice[] | null"),
      row("marketplace_add")
          .owner()
          .local()
          .by(params::reads<kMarketplaceParams, &marketplace_add>)
          .returns_page("MarketplaceChoice"),
      row("marketplace_remove")
          .owner()
          .local()
          .by(params::reads<kMarketplaceParams, &marketplace_remove>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

}  // namespace vok_host::plugins
