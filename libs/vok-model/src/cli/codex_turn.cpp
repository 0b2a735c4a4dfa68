// Codex session turns over a held app server.
#include "cli/codex_turn.hpp"

#include <fmt/format.h>

#include "cli/reply_completion.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/cli/failures.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/log.hpp"

namespace vok_model::cli {

namespace {

using Json = nlohmann::ordered_json;
using codex_app::AppError;
using codex_app::CodexApp;

// Runs one turn on an app server: takes the parked one or starts another, prepares it, opens or
// resumes the thread, sends the input and turns the reply into an Exec. An empty optional sends
// the caller to codex exec, while an error ends the turn. Once a server is held, each way out must
// first either park it for the next turn or stop it.
Json codex_turn_params(const CliModel& model, const std::string& thread, const Input& input,
                       const reply::ReplyShape& shape) {
  Json items = Json::array();
  items.push_back(Json{{"type", "text"}, {"text", input.text}});
  // Pictures follow the text and travel inside the request as data URLs, such as
  // `data:image/png;base64,...`, so no file has to be shared with the server.
  for (const auto& p : input.pictures)
    items.push_back(
        Json{{"type", "image"},
             {"url", fmt::format("data:{};base64,{}", p.media_type, vok_net::base64(p.bytes()))}});
  Json params = Json::object();
  params["threadId"] = thread;
  params["input"] = std::move(items);
  params["outputSchema"] = shape.schema;
  if (model.record().effort) params["effort"] = *model.record().effort;
  return params;
}

}  // namespace

Result<std::optional<Exec>> codex_app_turn(const CodexModel& model, const SessionMode& mode,
                                           std::string_view instructions, const Input& input,
                                           const reply::ReplyShape& shape, const OnText* on_text,
                                           const vok_os::sync::CancelToken& token) {
  const auto exe = VOK_TRY(model.record().program());
  std::optional<CodexApp> app = model.idle()->take_app();
  // A parked server may have ended while idle. It is stopped and replaced, so the turn does not
  // fail on a dead pipe.
  if (app && app->process().exited()) {
    std::move(*app).stop();
    app.reset();
  }
  if (!app) {
    auto started = CodexApp::start_for(exe, model.record().account, token);
    if (!started) {
      vok_os::log::warn("vok_model::cli", "codex app-server unavailable; using codex exec",
                        {{"error", app_error(started.error(), std::nullopt).message()}});
      model.app_unavailable.store(true);
      return std::optional<Exec>();
    }
    app.emplace(std::move(*started));
  }
  auto dir = work_dir();
  if (!dir) {
    std::move(*app).stop();
    return std::unexpected(dir.error());
  }
  // The name `default` is not passed on; no model argument is given in its place.
  const std::optional<std::string> model_arg =
      model.record().model == "default" ? std::nullopt
                                        : std::optional<std::string>(model.record().model);
  if (!app->prepare_host(token)) {
    vok_os::log::warn("vok_model::cli",
                      "codex host-tool isolation unavailable; using isolated codex exec");
    std::move(*app).stop();
    model.app_unavailable.store(true);
    return std::optional<Exec>();
  }

  // Uses up `app`: it is parked after a Failed error and stopped after the other kinds. So this
  // may run only once per turn, and `app` must not be used afterwards. The error tail is read
  // first, while the process is still held.
  auto failed = [&](const AppError& error) -> ProviderError {
    // A server that ended may still be writing its last words.
    const std::string tail = error.kind == AppError::Kind::Transport
                                 ? app->process().stderr_tail_after_exit(std::chrono::seconds(2))
                                 : app->process().stderr_tail();
    auto worded = app_error(error, tail);
    if (error.kind == AppError::Kind::Failed)
      model.idle()->put_app(std::move(*app));
    else
      std::move(*app).stop();
    return refused(model, std::move(worded), shape);
  };

  std::optional<std::string> resume;
  if (const auto* r = std::get_if<ResumeSession>(&mode)) resume = r->id;
  auto thread =
      app->start_thread(resume, codex_app::thread_settings(*dir, model_arg), instructions, token);
  if (!thread) return std::unexpected(failed(thread.error()));
  // Counted from here, so the time spent opening the thread does not shorten the turn.
  const auto deadline = vok_os::sync::Clock::now() + kTurnLimit;
  auto out =
      app->turn(*thread, codex_turn_params(model, *thread, input, shape), deadline, on_text, token);
  if (!out) {
    // Checked before `failed`, which would wait up to two seconds for the error output and report
    // a transport failure instead of a cancellation.
    if (out.error().kind == AppError::Kind::Transport && token.cancelled()) {
      std::move(*app).stop();
      return std::unexpected(ProviderError::cancelled());
    }
    return std::unexpected(failed(out.error()));
  }
  // Parked before the reply is parsed: a malformed reply fails this turn, but the server completed
  // its exchange and stays available.
  model.idle()->put_app(std::move(*app));
  auto reply = vok_core::json::parse(vok_core::text::trim_white_space(out->message));
  if (!reply)
    return std::unexpected(ProviderError::Malformed{
        "codex", fmt::format("reply was not structured: {}", clip(out->message))});
  auto done = VOK_TRY(completion(model, *reply, out->usage, shape));
  return std::optional<Exec>(Exec{std::move(done), *thread, false});
}

}  // namespace vok_model::cli
