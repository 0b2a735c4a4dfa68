// The setup page's eight handlers, registered once when the program is composed (in the window
// and when served alike):
//
//   "reduzuv.state"      project  {"model": the remembered model or null}
//   "reduzuv.use_project" window  {"name"}: remembered for the next start; {}
//   "reduzuv.use_model"  window   {"spec"}: remembered; {"model"}
//   "reduzuv.cancel_job" project  {"id"}: the job stops at once; one "reduzuv:job" event
//                                 {"id", "state": "failed", "text": "Sign-in cancelled."}; {}
//                                 ("Which sign-in?" for an id that is no whole number)
//   "reduzuv.run"        project  {"job", "model", "account"}: the plan (plans.hpp) started as a
//                                 job (jobs.hpp); {"id"}. With an account: "This account was
//                                 removed.", "Reconnect this account before signing in.", "This
//                                 step does not sign in to that account."
//   "reduzuv.plan"       project  {"job", "model"}: what "reduzuv.run" would run, shown before
//                                 it runs (`shown`); {"command": text or null}; the plan's
//                                 refusals as "reduzuv.run" gives them; starts nothing
//   "reduzuv.open"       window   {"url"}: opened in the person's browser; only "https://"
//                                 addresses ("only https pages open"); {}
//   "reduzuv.folder"     project  {"name"}: a folder the person can see, Documents/VOK/{name},
//                                 with the project's files moved there when none is in the way;
//                                 {"path"}
//
// Every one is the owner's: the page reaches them through "ext" and the resource operation
// "extension", which no paired device may call.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vok_desktop/choice/choice.hpp"
#include "vok_desktop/feature_sink.hpp"
#include "vok_desktop/setup/plans.hpp"
#include "vok_host/handlers.hpp"

namespace vok_desktop::setup {

void handlers(FeatureSink& sink, std::shared_ptr<choice::Choice> choice, Settings settings);
// The answers of the handlers the page reads, declared for its wire types.
std::span<const vok_host::HandlerDeclaration> declared();

// The folder name of a project's name: white space and full stops trimmed, made a safe file
// name, and "My project" for "default", "untitled" or nothing.
std::string folder_name(std::string_view name);

// Moves every entry of `from` into `to` (made with its parents), all or nothing: when a name
// is already in `to`, or a move fails (the ones done are moved back), nothing has moved and
// `from` is answered; else `to`.
DesktopResult<std::filesystem::path> moved_into(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

}  // namespace vok_desktop::setup
