// "exchange_talk" and "exchange_lines": what the agents of a project said to each other, read
// from the store for each call (vok_interact::exchanges), and "agent_contacts": the agents of a
// project one of them can reach (vok_orchestrate::contacts). The project must be one this store
// holds, a child project included; the views' own refusals ("no agent named `{a}`") and store
// errors are the call's failure.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "context.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/exchanges/exchange_records.hpp"
#include "vok_interact/exchanges/exchanges.hpp"
#include "vok_orchestrate/contacts/contact_records.hpp"
#include "vok_orchestrate/contacts/contacts.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

namespace exchanges = vok_interact::exchanges;

struct ExchangeTalkParams {
  std::string project;
  std::string a;
  std::string b;
};
constexpr auto kExchangeTalkParams = params::record<ExchangeTalkParams>(
    params::field("project", &ExchangeTalkParams::project),
    params::field("a", &ExchangeTalkParams::a), params::field("b", &ExchangeTalkParams::b));

struct ExchangeLinesParams {
  std::string project;
  std::string agent;
  std::string session;  // empty: the agent's own
};
constexpr auto kExchangeLinesParams =
    params::record<ExchangeLinesParams>(params::field("project", &ExchangeLinesParams::project),
                                        params::field("agent", &ExchangeLinesParams::agent),
                                        params::field("session", &ExchangeLinesParams::session));

// Whether the store holds the project, as the call's failure when not.
Status project_here(const vok_store::Store& store, std::string_view project) {
  auto found = store.projects().get(project);
  if (!found) return fail(found.error().message());
  if (!*found) return fail(fmt::format("there is no project `{}` here", project));
  return {};
}

// A view as the answer; texts that are not UTF-8 are repaired, as every answer's are.
template <class T>
Result<Value> answer(const vok_orchestrate::Result<T>& view) {
  if (!view) return fail(view.error().message());
  auto written = vok_core::json::to_value(*view, vok_core::json::InvalidUtf8::replace);
  if (!written) return fail(written.error().message());
  return std::move(*written);
}

Result<Value> exchange_talk(const Context& x, const ExchangeTalkParams& p, const CancelToken&) {
  const vok_store::Store& store = *x.engine->store();
  VOK_TRY(project_here(store, p.project));
  return answer(exchanges::talk(store, p.project, p.a, p.b));
}

Result<Value> exchange_lines(const Context& x, const ExchangeLinesParams& p, const CancelToken&) {
  const vok_store::Store& store = *x.engine->store();
  VOK_TRY(project_here(store, p.project));
  std::optional<std::string_view> session;
  if (!p.session.empty()) session = p.session;
  return answer(exchanges::lines(store, p.project, p.agent, session));
}

struct AgentContactsParams {
  std::string project;
};
constexpr auto kAgentContactsParams =
    params::record<AgentContactsParams>(params::field("project", &AgentContactsParams::project));

Result<Value> agent_contacts(const Context& x, const AgentContactsParams& p, const CancelToken&) {
  const vok_store::Store& store = *x.engine->store();
  VOK_TRY(project_here(store, p.project));
  return answer(vok_orchestrate::contacts::agent_contacts(store, p.project));
}

// A line names who it was with and its sentence's parts as records of their own; a talk its two
// sides and its messages; a contact its state by its text.
constexpr auto kLineTypes = std::to_array<answers::PageType>({
    {.member = "with", .type = "ExchangeWho[]"},
    {.member = "parts", .type = "ExchangePart[]"},
});
constexpr auto kTalkTypes = std::to_array<answers::PageType>({
    {.member = "with", .type = "ExchangeWho[]"},
    {.member = "messages", .type = "TalkMessage[]"},
});
constexpr auto kContactTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "string"},
});

}  // namespace

std::span<const rows::PageRecord> exchange_records() {
  namespace records = exchanges::records;
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ExchangeWho", answers::record_shape<records::kWho>},
      {"ExchangePart", answers::record_shape<records::kPart>},
      {"ExchangeLine", answers::typed_record_shape<records::kLine, kLineTypes>},
      {"TalkMessage", answers::record_shape<records::kMessage>},
      {"Talk", answers::typed_record_shape<records::kTalk, kTalkTypes>},
      {"AgentContact",
       answers::typed_record_shape<vok_orchestrate::contacts::records::kContact, kContactTypes>},
  });
  return kRecords;
}

std::span<const rows::Row> exchange_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("exchange_talk")
          .device()
          .refused_when_held()
          .by(params::reads<kExchangeTalkParams, &exchange_talk>)
          .returns_page("Talk"),
      rows::row("exchange_lines")
          .device()
          .refused_when_held()
          .by(params::reads<kExchangeLinesParams, &exchange_lines>)
          .returns_page("ExchangeLine[]"),
      rows::row("agent_contacts")
          .device()
          .refused_when_held()
          .by(params::reads<kAgentContactsParams, &agent_contacts>)
          .returns_page("AgentContact[]"),
  });
  return kRows;
}

}  // namespace vok_host
