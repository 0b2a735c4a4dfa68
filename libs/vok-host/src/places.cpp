// The computers and places methods: "places" (this computer, "This computer" or on a Mac "This
// Mac", then every runtime of the person's other computers that it follows, names ascending,
// with the state of its link, but those paired there as a device, which hold no chats),
// and "computers", "computer_hosts", "computer_add", "computer_remove" and
// "computer_terminal" over the computers service the program hands over
// (`HostSetup::computers`). Without the service the runtime adds no computers: "computers" is
// empty with "can_add" false, "computer_hosts" is [], adding or removing is refused.
#include <array>
#include <filesystem>
#include <set>
#include <string_view>

#include "conversations.hpp"
#include "feature_rows.hpp"
#include "held/held.hpp"
#include "params.hpp"
#include "resource/family.hpp"
#include "resource/setup_terminals.hpp"
#include "resource/terminals.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/computers.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_os/dirs.hpp"
#include "window_views.hpp"

namespace vok_host {

namespace {

namespace links = vok_interact::links;

constexpr std::string_view kNoComputers = "this app does not add computers";

struct Places {
  std::string here;
  Value places;
  bool can_add = false;
};
constexpr auto kPlaces = answers::record<Places>(
    vok_core::json::field("here", &Places::here), vok_core::json::field("places", &Places::places),
    vok_core::json::field("can_add", &Places::can_add));
constexpr auto kPlacesPageTypes = std::to_array<answers::PageType>({
    {"places", "Place[]"},
});

struct Computers {
  bool can_add = false;
  Value computers;
};
constexpr auto kComputers =
    answers::record<Computers>(vok_core::json::field("can_add", &Computers::can_add),
                               vok_core::json::field("computers", &Computers::computers));
constexpr auto kComputersPageTypes = std::to_array<answers::PageType>({
    {"computers", "ComputerRow[]"},
});

// A host of the person's ssh configuration as "computer_hosts" lists it.
constexpr auto kComputerHost =
    answers::record<ComputerHost>(vok_core::json::field("name", &ComputerHost::name),
                                  vok_core::json::field("user", &ComputerHost::user),
                                  vok_core::json::field("hostname", &ComputerHost::hostname));

// What "computer_add" answers: the name a computer paired by its address is added under, or
// that the setup of an ssh target started (its steps follow on the feed).
struct Added {
  std::optional<std::string> name{};
  std::optional<bool> started{};
};
constexpr auto kAdded =
    answers::record<Added>(vok_core::json::field("name", &Added::name).optional(),
                           vok_core::json::field("started", &Added::started).optional());

// How the page names this computer to the person: as a Mac's owner says it, elsewhere plainly.
#if defined(__APPLE__)
constexpr std::string_view kThisComputerLabel = "This Mac";
#else
constexpr std::string_view kThisComputerLabel = "This computer";
#endif

ComputersPort* computers_of(const Context& x) {
  return x.setup().computers.get();
}

// The computers paired as a device (kept by their address with a code's session, "device" in
// the computers' listing): they show what waits there but cannot hold this runtime's chats or
// agents (their runtime refuses a device those calls). One kept with a saved token made there
// holds chats as a computer set up over ssh does.
std::set<std::string, std::less<>> paired_by_address(const Context& x) {
  std::set<std::string, std::less<>> out;
  auto* service = computers_of(x);
  if (!service) return out;
  const Value kept = service->list();
  if (!kept.is_array()) return out;
  for (const auto& c : kept) {
    const auto name = c.find("name");
    const auto device = c.find("device");
    if (name != c.end() && name->is_string() && device != c.end() && device->is_boolean() &&
        device->get<bool>())
      out.insert(name->get<std::string>());
  }
  return out;
}

Result<Value> places_method(const Context& x, const Value&, const vok_os::sync::CancelToken&) {
  Value entries = Value::array();
  const auto by_address = paired_by_address(x);
  for (const links::Shown& shown : x.followed_links().shown())
    if (!by_address.contains(shown.id))
      entries.push_back(Value{{"name", shown.id},
                              {"state", links::state_text(shown.state)},
                              {"project_terminal", shown.project_terminal}});
  return answers::of(kPlaces, Places{.here = std::string(kThisComputerLabel),
                                     .places = std::move(entries),
                                     .can_add = computers_of(x) != nullptr});
}

Result<Value> computers_method(const Context& x, const Value&, const vok_os::sync::CancelToken&) {
  auto* service = computers_of(x);
  return answers::of(kComputers,
                     Computers{.can_add = service != nullptr,
                               .computers = service ? service->list() : Value::array()});
}

Result<Value> computer_hosts(const Context& x, const Value&,
                             const vok_os::sync::CancelToken& cancel) {
  auto* service = computers_of(x);
  return answers::list_of(kComputerHost,
                          service ? service->hosts(cancel) : std::vector<ComputerHost>{});
}

struct AddParams {
  std::string target;
  std::string code;
};
constexpr auto kAddParams = params::record<AddParams>(params::field("target", &AddParams::target),
                                                      params::field("code", &AddParams::code));

Result<Value> computer_add(const Context& x, const AddParams& p,
                           const vok_os::sync::CancelToken& cancel) {
  auto* service = computers_of(x);
  if (!service) return std::unexpected(HostError(std::string(kNoComputers)));
  if (p.target.starts_with("http")) {
    auto name = service->add_address(p.target, p.code, cancel);
    if (!name) return std::unexpected(name.error());
    x.feed->send(
        Value{{"kind", "computer_setup"}, {"target", p.target}, {"done", true}, {"name", *name}});
    return answers::of(kAdded, Added{.name = std::move(*name)});
  }
  // The name this runtime gives itself there, and the feed its progress goes to while the
  // host is there.
  const std::string token_name = "vok-" + vok_interact::held::runtime_id(*x.engine).substr(0, 8);
  std::weak_ptr<Feed> feed = x.feed;
  auto emit = [feed](Value event) {
    if (auto f = feed.lock()) f->send(std::move(event));
  };
  if (auto started = service->add(p.target, token_name, std::move(emit)); !started)
    return std::unexpected(started.error());
  return answers::of(kAdded, Added{.started = true});
}

struct RemoveParams {
  std::string name;
  bool delete_store = false;
  bool here_only = false;
};
constexpr auto kRemoveParams =
    params::record<RemoveParams>(params::field("name", &RemoveParams::name),
                                 params::field("delete_store", &RemoveParams::delete_store),
                                 params::field("here_only", &RemoveParams::here_only));

Result<Value> computer_remove(const Context& x, const RemoveParams& p,
                              const vok_os::sync::CancelToken& cancel) {
  auto* service = computers_of(x);
  if (!service) return std::unexpected(HostError(std::string(kNoComputers)));
  // The chats held there, read before the computer goes.
  std::vector<std::string> sessions;
  for (const auto& chat : vok_interact::held::list(*x.engine, std::nullopt))
    if (chat.place == p.name) sessions.push_back(chat.session);
  if (auto removed = service->remove(p.name, p.delete_store, p.here_only, cancel); !removed)
    return std::unexpected(removed.error());
  held::forget_place(x, p.name, sessions, cancel);
  x.feed->send(Value{{"kind", "attention"}, {"linked", true}});
  return answers::done();
}

struct TerminalParams {
  std::string target;
  std::optional<std::uint64_t> cols;
  std::optional<std::uint64_t> rows;
};
constexpr auto kTerminalParams = params::record<TerminalParams>(
    params::field("target", &TerminalParams::target), params::field("cols", &TerminalParams::cols),
    params::field("rows", &TerminalParams::rows));

std::uint16_t clamped(std::optional<std::uint64_t> v, std::uint16_t fallback) {
  if (!v) return fallback;
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*v, 2, 1000));
}

Result<Value> computer_terminal(const Context& x, const TerminalParams& p,
                                const vok_os::sync::CancelToken&) {
  auto* service = computers_of(x);
  auto words = service ? service->terminal_for(p.target) : std::nullopt;
  if (!words) return std::unexpected(HostError("nothing to answer for " + p.target));
  std::filesystem::path cwd = vok_os::dirs::home().value_or(std::filesystem::temp_directory_path());
  const auto location = x.views().location_of(x.conversations.cur());
  vok_core::resource::ResourceRef ref;
  ref.location = location;
  ref.kind = vok_core::resource::ResourceKind::Terminal;
  auto opened = VOK_TRY(x.resources().terminals().open_program(terminal::ProgramSpec{
      .cwd = std::move(cwd),
      .subscriber = ref,
      .argv = std::move(*words),
      .env = {},
      .size = {.cols = clamped(p.cols, 80), .rows = clamped(p.rows, 24)},
  }));
  ref.id = opened.session;
  // The Terminal is the chat's that opened it: that chat reaches it by its id, as a set-up
  // Terminal of its own, and no project owner does; forgetting the chat's resources leaves it
  // open.
  x.resources().setup_terminals().own(opened.session, location.session, resource::Owned::computer);
  return terminal::json_of(std::move(opened), ref);
}

}  // namespace

std::span<const rows::PageRecord> place_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ComputerHost", answers::record_shape<kComputerHost>},
  });
  return kRecords;
}

std::span<const rows::Row> place_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      // Answered here whatever chat the window shows: the places are this computer's view.
      rows::row("places")
          .device()
          .local()
          .by(params::none(&places_method))
          .returns(answers::typed_shape<kPlaces, kPlacesPageTypes>),
      // The person's other computers are the owner's: a paired device neither lists them nor
      // reaches another computer through this one.
      rows::row("computers")
          .owner()
          .local()
          .by(params::none(&computers_method))
          .returns(answers::typed_shape<kComputers, kComputersPageTypes>),
      rows::row("computer_hosts")
          .owner()
          .local()
          .by(params::none(&computer_hosts))
          .returns_page("ComputerHost[]"),
      rows::row("computer_add")
          .owner()
          .local()
          .by(params::reads<kAddParams, &computer_add>)
          .returns(answers::shape<kAdded>),
      rows::row("computer_remove")
          .owner()
          .local()
          .by(params::reads<kRemoveParams, &computer_remove>)
          .returns(answers::shape<answers::kDone>),
      rows::row("computer_terminal")
          .owner()
          .local()
          .by(params::reads<kTerminalParams, &computer_terminal>)
          .returns_page("TerminalOpened"),
  });
  return kRows;
}

}  // namespace vok_host
