// Field tables of the basic messages (basics.hpp). Every protocol record refuses a key given
// twice; unknown keys are skipped and the array form is accepted.
#include "vok_protocol/basics.hpp"

#include "vok_core/json/record.hpp"

#ifndef VOK_DOWNLOAD_PAGE
#error "VOK_DOWNLOAD_PAGE comes from the component's CMakeLists.txt"
#endif

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// Shared by the tables below, so a change here alters how each of these messages is read.
constexpr json::Policy kProtocolPolicy{.refuse_repeated_keys = true, .exact_array_length = true};

// The order of the fields is part of the wire format: it sets the order of the written keys and
// the meaning of the array form, where [1,11] reads as major 1, latestMinor 11.
constexpr auto kProtocolVersion = json::record<ProtocolVersion>(
    "struct ProtocolVersion", kProtocolPolicy, json::field("major", &ProtocolVersion::major),
    json::field("latestMinor", &ProtocolVersion::latest_minor));

constexpr auto kBootstrap = json::record<Bootstrap>(
    "struct Bootstrap", kProtocolPolicy, json::field("protocols", &Bootstrap::protocols),
    json::field("runtimeVersion", &Bootstrap::runtime_version),
    json::field("updateUrl", &Bootstrap::update_url).optional());

// The two terminal limits repeat kTerminalWriteBytes and kTerminalReplayBytes of terminal.hpp as
// separate numbers, so a change to one has to be made in both places.
constexpr auto kLimits = json::record<Limits>(
    "struct Limits", kProtocolPolicy, json::field("pageSize", &Limits::page_size),
    json::field("eventBytes", &Limits::event_bytes),
    json::field("uploadPartBytes", &Limits::upload_part_bytes),
    json::field("uploadBytes", &Limits::upload_bytes),
    json::field("terminalWriteBytes", &Limits::terminal_write_bytes),
    json::field("terminalReplayBytes", &Limits::terminal_replay_bytes));

constexpr auto kHello = json::record<Hello>(
    "struct Hello", kProtocolPolicy, json::field("protocolMajor", &Hello::protocol_major),
    json::field("protocolMinor", &Hello::protocol_minor),
    json::field("minimumClientMinor", &Hello::minimum_client_minor),
    json::field("capabilities", &Hello::capabilities), json::field("limits", &Hello::limits),
    json::field("mutationEpoch", &Hello::mutation_epoch),
    json::field("nextMutationCounter", &Hello::next_mutation_counter),
    json::field("routeId", &Hello::route_id).optional());

// An optional holding 0 is not empty: a wait of zero seconds is written as 0, and only an unset
// one drops the key.
constexpr auto kErrorEnvelope = json::record<ErrorEnvelope>(
    "struct ErrorEnvelope", kProtocolPolicy, json::field("code", &ErrorEnvelope::code),
    json::field("display", &ErrorEnvelope::display),
    json::field("retryAfterSeconds", &ErrorEnvelope::retry_after_seconds).optional());

// cursor and data are std::optional members too, but without optional() here their keys stay in
// the object and an empty one is written as null.
constexpr auto kTerminalEvent = json::record<TerminalEvent>(
    "struct TerminalEvent", kProtocolPolicy, json::field("handle", &TerminalEvent::handle),
    json::field("generation", &TerminalEvent::generation),
    json::field("cursor", &TerminalEvent::cursor), json::field("data", &TerminalEvent::data),
    json::field("gap", &TerminalEvent::gap), json::field("ended", &TerminalEvent::ended));

constexpr auto kEventEnvelope = json::record<EventEnvelope>(
    "struct EventEnvelope", kProtocolPolicy, json::field("id", &EventEnvelope::id),
    json::field("sequence", &EventEnvelope::sequence), json::field("type", &EventEnvelope::type),
    json::field("affects", &EventEnvelope::affects),
    json::field("terminal", &EventEnvelope::terminal).optional());

}  // namespace

// These stand outside the unnamed namespace because they define the codecs basics.hpp declares;
// other sources cannot name the tables and reach them only through these codecs.
VOK_JSON_CODEC_FROM(ProtocolVersion, kProtocolVersion)
VOK_JSON_CODEC_FROM(Bootstrap, kBootstrap)
VOK_JSON_CODEC_FROM(Limits, kLimits)
VOK_JSON_CODEC_FROM(Hello, kHello)
VOK_JSON_CODEC_FROM(ErrorEnvelope, kErrorEnvelope)
VOK_JSON_CODEC_FROM(TerminalEvent, kTerminalEvent)
VOK_JSON_CODEC_FROM(EventEnvelope, kEventEnvelope)

Bootstrap Bootstrap::current(std::string runtime_version) {
  // The address is set on each call, so an answer built here always carries updateUrl. With "2.0"
  // the object starts {"protocols":[{"major":1,"latestMinor":11}],"runtimeVersion":"2.0". The
  // version comes from the same constants as the defaults of Hello, which keeps both answers in
  // agreement.
  return Bootstrap{.protocols = {ProtocolVersion{kProtocolMajor, kProtocolMinor}},
                   .runtime_version = std::move(runtime_version),
                   .update_url = std::string(VOK_DOWNLOAD_PAGE)};
}

}  // namespace vok_protocol
