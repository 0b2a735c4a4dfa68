// The text protocol between the host and a command-line agent: the instructions text (the
// agent is the model behind this host, the host owns and runs the tools, how to answer,
// which tools exist, the application's own instructions) and the prompt text that carries
// the conversation, whole (render_transcript) or only what is new in a continuing vendor
// session (render_delta_for).
//
// The conversation is framed in tag-like blocks (<user>, <assistant>, <tool_result> …).
// Content comes from outside (a web page a tool read, a file, an MCP tool's description),
// so everything inserted into the framing is guarded: a "<" that would begin one of the
// framing tags (any letter case, with or without "/" and blanks) is written "&lt;", an
// attribute value has & " < > written as entities, and JSON text has "<" written as the
// equal JSON escape \u003c. Content can so never close a block or open one with another
// speaker's authority; all other text is copied unchanged and nothing is cut.
//
// Pure text builders: no input or output, no failure, no shared state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vok_model/cli/cli.hpp"
#include "vok_model/message.hpp"
#include "vok_model/session/call_plan.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_model::cli {

// The instructions text; `continuing` for vendor sessions that later get only what is new.
std::string protocol(Cli cli, std::string_view system, std::span<const ToolDef> tools,
                     bool continuing);
// Appends one message's block to `out`.
void render_message(std::string& out, const Message& message);
// The prompt of a one-off turn or of a newly opened vendor session.
std::string render_transcript(std::span<const Message> messages);
// The host update of a delta: changed tools and replaced instructions; empty when the
// delta changes neither.
std::string render_host_update(Cli cli, const session::Delta& delta);
// The prompt of a resumed vendor session: the host update and the new messages.
std::string render_delta_for(Cli cli, const session::Delta& delta);
// Sent in the same vendor session when a reply gave up because it called a host tool
// directly.
std::string_view correction_prompt();

// Appends `content` with every framing tag neutralised (see above).
void append_guarded(std::string& out, std::string_view content);

}  // namespace vok_model::cli
