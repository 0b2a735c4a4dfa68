// The routes through which a caller pairs, opens and closes a session, signs a device out,
// says hello and opens an event stream.
#include <limits>

#include "routes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_protocol/basics.hpp"
#include "vok_protocol/pairing.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;
using namespace std::chrono_literals;

namespace {

// How long a pairing code made through the server can be redeemed, and how long the session
// it grants lasts.
constexpr auto kCodeValidity = std::chrono::milliseconds(600s);
// 7,776,000 seconds are 90 days (90 times 86,400).
constexpr auto kSessionLength = std::chrono::milliseconds(7'776'000s);

// The first text answers a sign-out, where pairing again is not the point; the second answers
// hello and the event stream.
constexpr std::string_view kSignedOut = "This device is no longer connected.";
constexpr std::string_view kSignedOutPairAgain =
    "This device is no longer connected. Pair it again.";

// Null rather than a missing member, so the page finds "entry" in the answer either way.
json::Value entry_of(const Context& ctx) {
  return ctx.entry_url ? json::Value(*ctx.entry_url) : json::Value(nullptr);
}

// The body as JSON; null when it is not JSON.
json::Value body_json(const Request& request) {
  // The parse error is dropped on purpose: string_member reads every member of null as empty, so a
  // broken body goes on as an empty code.
  auto parsed = json::parse(request.body);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// Whether the body is declared JSON: "application/json", any parameters after it, in any case.
bool json_content(const Request& request) {
  // "Application/JSON; charset=utf-8" is cut at the semicolon and matches;
  // "application/json-patch+json" does not. Without a semicolon find gives npos and substr keeps
  // the whole value.
  const auto type = request.header("content-type");
  if (!type) return false;
  const std::string_view media = vok_core::text::trim_white_space(type->substr(0, type->find(';')));
  return vok_core::text::equals_ignore_ascii_case(media, "application/json");
}

// A missing member, one of another type and an empty string look the same to the caller: {"code":
// 5} gives "".
std::string string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Trades a pairing code for a session cookie, which needs a token file. redeem_as has two layers
// of result: an error when it could not do the work, and an empty value when the code was not
// accepted. The error must be handled before the inner value is read. Handle has already refused a
// POST to this path from another origin.
Outcome open_session_route(const Context& ctx, const Request& request, const Caller& caller) {
  const access::Tokens* tokens = ctx.tokens();
  if (!tokens) return plain(status::not_found, "not found");
  const json::Value body = body_json(request);
  auto session =
      tokens->redeem_as(string_member(body, "code"), string_member(body, "name"), caller.peer);
  if (!session && session.error().kind() == ServerError::Kind::limited)
    return json_reply(status::too_many_requests, json::Value{{"ok", false}, {"error", "wait"}});
  // Same status as the case above, so the page must read "wait" or "devices" from the body to tell
  // them apart.
  if (!session && session.error().kind() == ServerError::Kind::refused)
    return json_reply(status::too_many_requests, json::Value{{"ok", false}, {"error", "devices"}});
  // Any other failure closes the connection without an answer, so it is not mistaken for a wrong
  // code.
  if (!session) return Drop{};
  if (!*session)
    return json_reply(status::unauthorized,
                      json::Value{{"ok", false}, {"error", "link"}, {"entry", entry_of(ctx)}});
  // The cookie age is in seconds and the expiry in milliseconds. The comparison stops the unsigned
  // subtraction from wrapping when the expiry has passed. Division rounds down, so the cookie does
  // not outlast the session: 1,500 ms left gives 1, and a past expiry gives 0.
  const std::uint64_t now = access::now_ms();
  const std::uint64_t expires = (*session)->expires_ms;
  const std::uint64_t max_age = (expires > now ? expires - now : 0) / 1000;
  // The token travels in the cookie only; the body tells the page just when the session ends.
  return json_reply(status::ok, json::Value{{"ok", true}, {"expires_ms", expires}},
                    Cookie::of(request, ctx.port).set((*session)->token, max_age));
}

// Classify fills session_cookie only for a cookie that checked out and when no request token came
// along. A stale or missing cookie therefore still gets "ok" and has its cookie cleared, which
// makes repeating the call harmless.
Outcome close_session_route(const Context& ctx, const Request& request, const Caller& caller) {
  if (const access::Tokens* tokens = ctx.tokens(); tokens && caller.session_cookie) {
    // Without an answer the browser keeps its cookie, so it can try again; clearing it here would
    // leave a session that nobody can end from this page.
    if (!tokens->end(*caller.session_cookie)) return Drop{};
  }
  return json_reply(status::ok, json::Value{{"ok", true}, {"entry", entry_of(ctx)}},
                    Cookie::of(request, ctx.port).set("", 0));
}

// Makes a code for another device. All three conditions are needed: the token file stores the
// code, the caller must be authorized, and info supplies the name and expiry read below.
Outcome pair_route(const Context& ctx, const Request& request, const Caller& caller) {
  const access::Tokens* tokens = ctx.tokens();
  if (!tokens || !caller.authorized() || !caller.info) return token_refused();
  auto parsed = json::parse(request.body);
  if (!parsed) return respond(status::bad_request, "application/json", R"({"error":"request"})");
  // A body without a scope asks for an owner code. An unknown scope text is refused rather than
  // taken as owner, so a misspelled "external_client" does not yield a code with wider access.
  bool external = false;
  if (parsed->is_object()) {
    const auto it = parsed->find("scope");
    if (it != parsed->end() && it->is_string()) {
      const auto& scope = it->get_ref<const std::string&>();
      if (scope == "external_client") {
        external = true;
      } else if (scope != "owner") {
        return respond(status::bad_request, "application/json", R"({"error":"scope"})");
      }
    }
  }
  // A device holding a limited session can only invite devices whose sessions end no later
  // than its own.
  const auto& info = *caller.info;
  auto code = external
                  ? tokens->external_client_pair_code(info.name, kCodeValidity, kSessionLength,
                                                      info.expires_ms)
                  : tokens->pair_code(info.name, kCodeValidity, kSessionLength, info.expires_ms);
  // One error kind covers two limits, and only the message separates them. The message must equal
  // kTooManyCodes exactly; with any text added to it, the answer would become "devices".
  if (!code && code.error().kind() == ServerError::Kind::refused)
    return respond(status::too_many_requests, "application/json",
                   code.error().message() == access::kTooManyCodes ? R"({"error":"codes"})"
                                                                   : R"({"error":"devices"})");
  if (!code) return Drop{};
  // 600,000 ms repeats the 600 s of kCodeValidity, so the two must change together.
  return json_reply(status::ok,
                    json::Value{{"code", *code}, {"expires_ms", access::now_ms() + 600'000}});
}

// The caller needs no credential, as the code itself is the proof. Origin, content type and body
// are checked before the code is redeemed, so a malformed request does not reach the token file.
Outcome client_pair_route(const Context& ctx, const Request& request, const Caller& caller) {
  const access::Tokens* tokens = ctx.tokens();
  if (!tokens)
    return client_error(status::not_found, "pairing_unavailable",
                        "This computer is not available for device pairing.");
  // Pairing is for the device's own program or this server's own client page, never for a page
  // of another origin: a browser always names the page's origin, and a page can post across
  // origins unasked only as a form or plain text.
  if (request.header("origin") && !request.same_origin())
    return client_error(status::forbidden, "browser_request",
                        "Pair from the device's own app, not from a web page.");
  // A browser page of another origin must ask with an OPTIONS request before it may send JSON, and
  // dispatch answers OPTIONS with 405.
  if (!json_content(request))
    return client_error(status::unsupported_media_type, "invalid_request",
                        "Send the pairing request as application/json.");
  const auto body = json::from_text<vok_protocol::PairRequest>(request.body);
  if (!body)
    return client_error(status::bad_request, "invalid_request",
                        "Check the pairing address and code.");
  // The scope is fixed here and not read from the body. It is the one classify requires of a
  // bearer on the client listener.
  auto session = tokens->redeem_as_scope(body->code, body->device_name,
                                         access::CredentialScope::external_client, caller.peer);
  // The same cases as in open_session_route, but with a code for the program and a sentence for
  // the person. Both limits are 429, and a code that was not accepted is 401.
  if (!session && session.error().kind() == ServerError::Kind::limited)
    return client_error(status::too_many_requests, "pairing_wait",
                        "Too many wrong codes were tried. Wait a moment, then try again.");
  if (!session && session.error().kind() == ServerError::Kind::refused)
    return client_error(status::too_many_requests, "pairing_devices",
                        "Too many devices are paired. Sign one out in VOK first.");
  if (!session) return Drop{};
  if (!*session)
    return client_error(status::unauthorized, "pairing_code",
                        "That pairing code is no longer valid. Make a new one in VOK.");
  auto answer = client_pair_response((*session)->token, (*session)->expires_ms);
  if (!answer) return Drop{};
  return respond(status::ok, "application/json", std::move(*answer));
}

// Pairs by an account assertion instead of a code. The bearer here is that assertion, not a token
// of this server, so caller.device is not consulted. Cheap checks of the body come first, then the
// verifier, then the token file.
Outcome account_pair_route(const Context& ctx, const Request& request, const Caller& caller) {
  const access::Tokens* tokens = ctx.tokens();
  if (!ctx.account_pairing || !tokens)
    return client_error(status::not_found, "account_pairing_unavailable",
                        "This computer is not available for account pairing.");
  const AccountPairing& pairing = *ctx.account_pairing;
  auto invalid = [] {
    return client_error(status::bad_request, "invalid_request",
                        "Try connecting this computer again.");
  };
  // A wrong route, a failed verification, another owner, a failure to issue and a used assertion
  // all answer alike, so the caller cannot tell which it was. Only the failure to issue is logged.
  auto refused = [] {
    return client_error(status::unauthorized, "account_pairing_refused",
                        "This account cannot connect to this computer.");
  };
  const auto body = json::from_text<vok_protocol::AccountPairRequest>(request.body);
  if (!body) return invalid();
  // Lengths count the values as sent; blank means nothing is left after trimming.
  auto blank = [](std::string_view text) { return vok_core::text::trim_white_space(text).empty(); };
  // The limit of 200 is in bytes; the one for the device name below is in characters.
  if (blank(body->route_id) || body->route_id.size() > 200) return invalid();
  // The name is too long when cutting it to 80 characters makes it shorter. Eighty two-byte
  // letters (160 bytes) come back whole and pass; 81 of them (162 bytes) come back as 160 and are
  // refused.
  if (blank(body->device_name) ||
      vok_core::text::first_chars(body->device_name, 80).size() != body->device_name.size())
    return invalid();
  if (blank(body->installation_id) || body->installation_id.size() > 200) return invalid();
  // Another route is refused before the verifier is asked.
  if (body->route_id != pairing.route_id()) return refused();
  const auto verified =
      pairing.verifier().verify(caller.bearer, body->route_id, pairing.owner_subject(), ctx.stop);
  // The subject is compared again although the verifier was given it, so a token is issued only to
  // the owner whatever the verifier does with that argument.
  if (!verified || verified->subject != pairing.owner_subject()) return refused();
  // The assertion's id and expiry go along so that the token file can recognise a second use,
  // which comes back as an empty value and not as an error.
  auto session = tokens->issue_external_client_for_assertion("VOK Account", body->device_name,
                                                             body->installation_id, kSessionLength,
                                                             verified->id, verified->expires_s);
  // Unlike the other pairing routes, an error here gets an answer instead of a dropped connection,
  // so the log line is the only trace of the cause.
  if (!session) {
    vok_os::log::warn("vok_server::pair",
                      "account pairing credential was not issued: " + session.error().message());
    return refused();
  }
  if (!*session) return refused();  // the assertion was used before
  auto answer = client_pair_response((*session)->token, (*session)->expires_ms);
  if (!answer) return Drop{};
  return respond(status::ok, "application/json", std::move(*answer));
}

// Classify sets device only when there is a token file, so this check also covers the use of
// ctx.tokens() below.
Outcome client_sign_out_route(const Context& ctx, const Caller& caller) {
  if (!caller.device) return client_error(status::unauthorized, "signed_out", kSignedOut);
  // Terminal routes go before the token. If ending the token then fails, the device has merely
  // lost its routes; the other order could leave routes behind for a token that has ended.
  ctx.host.terminals->forget_client_terminal_routes(client_device_id(caller.bearer));
  if (!ctx.tokens()->end(caller.bearer)) return Drop{};
  return respond(status::no_content, "application/json", "");
}

// Tells a paired device what this server can do and where its numbering of changes goes on. The
// device id and the epoch are both derived from the bearer, so a device with a new token starts
// under a new id.
Outcome hello_route(const Context& ctx, const Caller& caller) {
  if (!caller.device) return client_error(status::unauthorized, "signed_out", kSignedOutPairAgain);
  const std::string device = client_device_id(caller.bearer);
  const std::string epoch = client_mutation_epoch(caller.bearer);
  const auto counter = ctx.host.client->client_mutation_counter(device, epoch);
  if (!counter) return Drop{};
  vok_protocol::Hello hello;
  // The base names are always sent; each further one depends on how the server is set up, so a
  // client should go by this list.
  for (auto name : vok_protocol::kBaseCapabilities) hello.capabilities.emplace_back(name);
  if (ctx.route_id) hello.capabilities.emplace_back("models.select");
  if (ctx.account_pairing) hello.capabilities.emplace_back("account.pair");
  if (ctx.host.methods->has_orchestration())
    for (auto name : {"agents.conversations", "agents.threads", "agents.create", "agents.profile"})
      hello.capabilities.emplace_back(name);
  // native_client is asked first, so the push setting is looked up for native clients only.
  if (native_client(ctx, caller) && ctx.host.native_push->native_push_enabled(ctx.route_id))
    hello.capabilities.emplace_back("push.native");
  if (ctx.sign_in) hello.capabilities.emplace_back("connections.authorize");
  hello.mutation_epoch = epoch;
  // The host gives the last counter, and the device is told the next: 41 becomes 42. The largest
  // 64-bit value stays as it is, since adding 1 would wrap to 0 and make old numbers look new. It
  // is sent as decimal text because many JSON readers lose precision above 2^53.
  hello.next_mutation_counter = vok_protocol::DecimalString::of(
      *counter == std::numeric_limits<std::uint64_t>::max() ? *counter : *counter + 1);
  hello.route_id = ctx.route_id;
  auto text = json::to_text(hello);
  if (!text) return Drop{};
  return respond(status::ok, "application/json", std::move(*text));
}

// Returns a description of the stream rather than a reply. A missing "after" is read as an empty
// text and so becomes 0.
Outcome device_events_route(const Context&, const Request& request, const Caller& caller) {
  if (!caller.device) return client_error(status::unauthorized, "signed_out", kSignedOutPairAgain);
  return DeviceStream{unsigned_or_zero(request.query_value("after").value_or("")), caller.bearer,
                      client_device_id(caller.bearer)};
}

// With a single fixed token there is no token to carry, and whoever passes the check is the owner.
Outcome page_events_route(const Context& ctx, const Caller& caller) {
  if (!caller.authorized()) return token_refused();
  // The stream's caller is the one its page's calls name, so its end reaches what they kept.
  if (!ctx.tokens())
    return PageStream{.token = std::nullopt, .owner = true, .caller = caller.page_owner()};
  // With a token file, owner is true only for a saved token without an expiry. A session that
  // expires counts as a device here, even when its credential has owner scope.
  return PageStream{.token = caller.token(),
                    .owner = caller.scope == CallerScope::owner,
                    .caller = caller.page_owner()};
}

}  // namespace vok_server::serve
