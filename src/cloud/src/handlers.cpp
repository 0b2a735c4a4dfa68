// The cloud's window handlers (handlers.hpp). Each holds the shared handle; none keeps state of
// its own. A parameter missing or of another type counts as absent.
#include "vok_cloud/handlers.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"

namespace vok_cloud {

namespace {

using vok_host::HandlerResult;
using vok_host::WindowHandlerCtx;

// Absent, null and non-string values all come back as the empty string, so {"offer": 5}, {"offer":
// ""} and no offer at all look alike to a caller. Handlers that need the value test empty() and
// refuse.
std::string text_param(const Value& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Lets "reduzuv.cloud" and "reduzuv.cloud_place" show a sign-in that ended during the request as
// being signed out, with no error text.
bool not_signed_in(const CloudError& e) {
  return e.is_not_signed_in();
}

using Place = CloudResult<std::optional<std::string>>;

// Asks the cloud for the runtime's state and keeps three outcomes apart: an empty optional means
// there is no cloud to offer, a text is the runtime's state, and an error means the question
// failed. The caller turns has_value() into "available", so an empty optional must not be used for
// a failure.
Place place(const Cloud& cloud, const CancelToken& cancel) {
  if (!cloud.windowed()) return std::optional<std::string>();
  // The callback itself may be unset. It is tested before it is called, and an unset one counts as
  // signed out, so no request is made.
  if (!cloud.account().signed_in || !cloud.account().signed_in())
    return std::optional<std::string>();
  auto answer = VOK_TRY(cloud.request("GET", "/v1/runtime", std::nullopt, cancel));
  // A refusal arrives as a value, not as an error, so VOK_TRY above lets it through and its code
  // can be read here.
  if (const auto* refused = std::get_if<Refused>(&answer)) {
    // An account without a runtime still has the cloud. It gets the text "none", which makes
    // "available" true, whereas "not_available" below gives an empty optional and makes it false.
    if (refused->code == "no_runtime") return std::optional<std::string>("none");
    if (refused->code == "not_available") return std::optional<std::string>();
    return std::unexpected(refused->into_error());
  }
  const Value reply = VOK_TRY(std::get<Accepted>(answer).json());
  // A reply without a text "state" falls through to the empty optional and is shown like
  // "not_available", not as an error.
  if (reply.is_object())
    if (auto it = reply.find("state"); it != reply.end() && it->is_string())
      return std::optional(it->get<std::string>());
  return std::optional<std::string>();
}

// What "reduzuv.cloud" answers: the credit's text, null while nobody is signed in or when the
// cloud did not say it, and why it could not be read (left out when it could).
struct Credit {
  std::optional<std::string> balance{};
  std::optional<std::string> error{};
};
constexpr auto kCredit =
    vok_host::answers::record<Credit>(vok_core::json::field("balance", &Credit::balance),
                                      vok_core::json::field("error", &Credit::error).optional());

// What "reduzuv.cloud_place" answers: whether the person has the cloud, then its runtime's
// state (null when it has none yet) and the last copy's report (null without one); or, when it
// could not be asked, why (both left out then).
struct PlaceShown {
  bool available = false;
  // The outer optional decides whether the member is written at all, the inner one whether it is
  // null. An unset outer leaves "state" out; a set outer holding an empty inner writes "state":
  // null.
  std::optional<std::optional<std::string>> state{};
  std::optional<Value> copy{};
  std::optional<std::string> error{};
};
constexpr auto kPlaceShown = vok_host::answers::record<PlaceShown>(
    vok_core::json::field("available", &PlaceShown::available),
    vok_core::json::field("state", &PlaceShown::state).optional(),
    vok_core::json::field("copy", &PlaceShown::copy).optional(),
    vok_core::json::field("error", &PlaceShown::error).optional());
// "copy" is free JSON on this side, so its page type is given by name. The name has to stay equal
// to the one page_records() lists, which ties it to cloud_copy_members().
constexpr auto kPlacePageTypes = std::to_array<vok_host::answers::PageType>({
    {.member = "copy", .type = "CloudCopy"},
});

}  // namespace

// A copy's progress as its events write it (copy.cpp), numbered, the last one kept for
// "reduzuv.cloud_place": its phase and the project's name, the files and bytes sent of their
// totals while it copies, the project made on the cloud when done and why it failed.
std::span<const vok_host::rows::ShapeMember> cloud_copy_members() {
  // Only "phase" is required; a reader must expect each other member to be missing. The array is
  // static because the returned span only points at it and would dangle if it were a local.
  static constexpr auto kMembers = std::to_array<vok_host::rows::ShapeMember>({
      {.name = "seq", .type = "number", .optional = true},
      {.name = "phase", .type = R"("starting" | "copying" | "done" | "stopped" | "failed")"},
      {.name = "name", .type = "string", .optional = true},
      {.name = "files", .type = "number", .optional = true},
      {.name = "total_files", .type = "number", .optional = true},
      {.name = "bytes", .type = "number", .optional = true},
      {.name = "total_bytes", .type = "number", .optional = true},
      {.name = "cloud", .type = "UploadedProject", .optional = true},
      {.name = "error", .type = "string", .optional = true},
  });
  return kMembers;
}

// Pairs the page's type name with the function that lists its members. The array is static for the
// same reason as in cloud_copy_members().
std::span<const vok_host::rows::PageRecord> page_records() {
  static constexpr auto kRecords = std::to_array<vok_host::rows::PageRecord>({
      {"CloudCopy", &cloud_copy_members},
  });
  return kRecords;
}

// Gives the answer shapes of the handlers registered below under the same names. The catalog,
// connections and connect handlers, which pass on the cloud's own JSON, have no entry.
// "reduzuv.cloud_copy" names a page type instead of a record shape.
std::span<const vok_host::HandlerDeclaration> declared() {
  using H = vok_host::HandlerDeclaration;
  using Place = H::Place;
  // What only acts answers the empty record.
  constexpr vok_host::rows::Shape kDone = vok_host::answers::shape<vok_host::answers::kDone>;
  static constexpr auto kDeclared = std::to_array<H>({
      H::record("reduzuv.plugins_disconnect", Place::window, kDone),
      H::record("reduzuv.cloud", Place::window, vok_host::answers::shape<kCredit>),
      H::record("reduzuv.cloud_place", Place::window,
                vok_host::answers::typed_shape<kPlaceShown, kPlacePageTypes>),
      H::record("reduzuv.cloud_open", Place::window, kDone),
      H::page("reduzuv.cloud_copy", Place::window, "UploadedProject"),
      H::record("reduzuv.cloud_copy_stop", Place::window, kDone),
      H::record("reduzuv.cloud_copy_clear", Place::window, kDone),
      H::record("reduzuv.add_credit", Place::window, kDone),
  });
  return kDeclared;
}

// Builds the table of handlers by name. Each lambda copies the shared pointer, so the cloud lives
// as long as any handler does. The ports are copied too, since the parameter ends with this call
// while the handlers run later.
vok_host::Handlers handlers(std::shared_ptr<const Cloud> cloud, HandlerPorts ports) {
  vok_host::Handlers out;
  auto window = [&](std::string name, vok_host::WindowHandler handler) {
    out.emplace(std::move(name), std::move(handler));
  };
  auto opener = ports.open_in_browser;

  window("reduzuv.plugins_catalog",
         [cloud](const WindowHandlerCtx&, Value, const CancelToken& cancel) -> HandlerResult {
           return cloud->call_json("GET", "/v1/plugins/catalog", std::nullopt, cancel);
         });
  window("reduzuv.plugins_connections",
         [cloud](const WindowHandlerCtx&, Value, const CancelToken& cancel) -> HandlerResult {
           return cloud->call_json("GET", "/v1/plugins/connections", std::nullopt, cancel);
         });
  // Starts a connection in three steps: the cloud makes it, the link in its reply is opened in the
  // browser, and the whole reply goes back to the page. An empty offer is refused before any
  // request is sent.
  window("reduzuv.plugins_connect",
         [cloud, opener](const WindowHandlerCtx&, Value params,
                         const CancelToken& cancel) -> HandlerResult {
           const auto offer = text_param(params, "offer");
           if (offer.empty()) return std::unexpected(CloudError("Choose an integration."));
           Value reply = VOK_TRY(cloud->call_json("POST", "/v1/plugins/connections",
                                                  Value{{"offer", offer}}, cancel));
           if (!reply.is_object() || !reply.contains("openUrl") || !reply["openUrl"].is_string())
             return std::unexpected(CloudError("VOK Cloud did not return a connection link."));
           // An unset opener and one that reports failure give the same message. The opener is
           // tested first because calling an empty function would throw.
           if (!opener || !opener(reply["openUrl"].get<std::string>()))
             return std::unexpected(CloudError("VOK could not open your browser"));
           return reply;
         });
  window(
      "reduzuv.plugins_disconnect",
      [cloud](const WindowHandlerCtx&, Value params, const CancelToken& cancel) -> HandlerResult {
        const auto id = text_param(params, "id");
        if (id.empty()) return std::unexpected(CloudError("Choose a connection."));
        // The id comes from the page and is escaped before it joins the path, so a slash in it
        // cannot name another resource. The reply's content is dropped; success alone is the
        // answer.
        VOK_TRY(
            cloud->call("DELETE", "/v1/plugins/connections/" + encode(id), std::nullopt, cancel));
        return vok_host::answers::done();
      });
  // Every path answers with the Credit record, so a failed request reaches the page as "error"
  // inside a normal answer and not as a failed call.
  window("reduzuv.cloud",
         [cloud](const WindowHandlerCtx&, Value, const CancelToken& cancel) -> HandlerResult {
           Credit out;
           if (!cloud->account().signed_in || !cloud->account().signed_in())
             return vok_host::answers::of(kCredit, out);
           auto reply = cloud->call_json("GET", "/v1/balance", std::nullopt, cancel);
           if (!reply) {
             if (!not_signed_in(reply.error())) out.error = reply.error().message();
             return vok_host::answers::of(kCredit, out);
           }
           // A reply without a text "text" leaves both members unset: the page gets a null balance
           // and no error.
           if (reply->is_object())
             if (auto it = reply->find("text"); it != reply->end() && it->is_string())
               out.balance = it->get<std::string>();
           return vok_host::answers::of(kCredit, out);
         });
  window("reduzuv.cloud_place",
         [cloud](const WindowHandlerCtx&, Value, const CancelToken& cancel) -> HandlerResult {
           auto state = place(*cloud, cancel);
           if (!state) {
             // Only "error" may be set here. "available" keeps its default false, and the unset
             // "state" and "copy" are left out of the answer.
             PlaceShown refused;
             if (!not_signed_in(state.error())) refused.error = state.error().message();
             return vok_host::answers::of(kPlaceShown, refused);
           }
           // The state is wrapped in the outer optional even when it is empty. So an empty one
           // gives "available": false with "state": null, and "none" gives "available": true with
           // "state": "none".
           return vok_host::answers::of(kPlaceShown, PlaceShown{.available = state->has_value(),
                                                                .state = std::move(*state),
                                                                .copy = cloud->copies().last(),
                                                                .error = std::nullopt});
         });
  window(
      "reduzuv.cloud_open",
      [cloud, visit = ports.visit](const WindowHandlerCtx&, Value params,
                                   const CancelToken& cancel) -> HandlerResult {
        const auto project = text_param(params, "project");
        // The lock stays held until the handler returns, over getting the access, opening the
        // project and showing the window. Keys::disconnect takes the same lock before it revokes
        // the device token, so the token is not revoked halfway through. A wait that is cancelled
        // yields no lock.
        auto lock = cloud->runtime_lock().lock(cancel);
        if (!lock) return std::unexpected(CloudError("request cancelled"));
        const auto access = VOK_TRY(cloud->runtime().access(cancel));
        // Opening the project is optional: a failure is only logged, and the window is still shown
        // the runtime. Without a project parameter the call is skipped.
        if (!project.empty())
          if (auto opened =
                  cloud->runtime().call(access, "open_project", {{"id", project}}, cancel);
              !opened)
            std::fprintf(stderr, "vok-desktop: cloud runtime: project %s: %s\n", project.c_str(),
                         opened.error().message().c_str());
        // A missing port is turned into an error of the same type as a failed visit, so both go
        // through one branch below: the cause is logged, and the page gets one general message.
        auto shown =
            visit ? visit(access, cancel)
                  : CloudResult<void>(std::unexpected(CloudError("there is no desktop window")));
        if (!shown) {
          std::fprintf(stderr, "vok-desktop: cloud runtime: %s\n", shown.error().message().c_str());
          return std::unexpected(CloudError("The cloud is not answering. Try again in a moment."));
        }
        return vok_host::answers::done();
      });
  window(
      "reduzuv.cloud_copy",
      [cloud](const WindowHandlerCtx& ctx, Value params,
              const CancelToken& cancel) -> HandlerResult {
        const auto wanted = text_param(params, "project");
        const auto& store = *ctx.engine->store();
        auto projects = store.projects().list();
        if (!projects) return std::unexpected(CloudError(projects.error().message()));
        // Points into the list held by `projects`, which has to stay alive and unchanged until
        // run() below has used the name.
        const vok_core::Project* found = nullptr;
        for (const auto& p : *projects)
          if (p.id.str() == wanted && !p.parent) {
            found = &p;
            break;
          }
        if (!found)
          return std::unexpected(CloudError("There is no such project on this computer."));
        auto folder = vok_runtime::workspace::workspace_dir(store, found->id.str());
        if (!folder) return std::unexpected(CloudError(folder.error().message()));
        // The feed is copied into the progress callback, which therefore does not refer to the
        // handler's context.
        auto feed = ctx.feed;
        return cloud->copies().run(
            found->name, *folder,
            [feed](std::string_view name, Value payload) { feed.emit(name, std::move(payload)); },
            cancel);
      });
  window("reduzuv.cloud_copy_stop",
         [cloud](const WindowHandlerCtx&, Value, const CancelToken&) -> HandlerResult {
           // This asks for the stop and does not wait for the copy to end. Keys::disconnect makes
           // the same call and then polls until the copy is over.
           cloud->copies().stop();
           return vok_host::answers::done();
         });
  window("reduzuv.cloud_copy_clear",
         [cloud](const WindowHandlerCtx&, Value, const CancelToken&) -> HandlerResult {
           cloud->copies().clear();
           return vok_host::answers::done();
         });
  // Asks the cloud for a payment page and opens it in the browser. The page gets the empty record,
  // not the link, unlike "reduzuv.plugins_connect", which returns the whole reply.
  window(
      "reduzuv.add_credit",
      [cloud, opener](const WindowHandlerCtx&, Value, const CancelToken& cancel) -> HandlerResult {
        const Value reply = VOK_TRY(cloud->call_json("POST", "/v1/credit", std::nullopt, cancel));
        if (!reply.is_object() || !reply.contains("url") || !reply["url"].is_string())
          return std::unexpected(CloudError("VOK Cloud did not return a payment page."));
        if (!opener || !opener(reply["url"].get<std::string>()))
          return std::unexpected(CloudError("VOK could not open your browser"));
        return vok_host::answers::done();
      });
  return out;
}

}  // namespace vok_cloud
