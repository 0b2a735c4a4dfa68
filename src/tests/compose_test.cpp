// The composition root and opening: the chat profile, the bundled uv, the page's look, and a
// composed program opened on a store folder (the facade, the default project, the host that
// answers every method with "not available yet" until the user-interface host is built).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_computer/computers.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/compose/compose.hpp"
#include "vok_desktop/compose/orchestrators.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_desktop/ui/open.hpp"
#include "vok_desktop/ui/serve.hpp"
#include "vok_desktop/ui/serve_settings.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_desktop/voice/prompts.hpp"
#include "vok_interact/builtins/builtins.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_server/serve/account_pairing.hpp"
#include "vok_server/served_host.hpp"
#include "vok_store/store.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/trace/record.hpp"

namespace {

namespace compose = vok_desktop::compose;
namespace json = vok_core::json;

TEST(Compose, TheChatProfileOffersFilesProcessesAndDesignFromTheFirstStep) {
  const auto profile = compose::chat_profile();
  EXPECT_EQ(profile.core_actions,
            (std::vector<std::string>{"files.list", "files.read", "files.search", "files.write",
                                      "files.edit", "process.start", "design.create", "design.list",
                                      "design.read", "design.read_text", "design.propose",
                                      "design.prepare_font"}));
  EXPECT_EQ(profile.prompts.system, vok_desktop::voice::kSystemPrompt);
  EXPECT_EQ(profile.prompts.reviewer, vok_desktop::voice::kReviewerPrompt);
}

// The help names only what the program has: every command it names is one of the window's.
TEST(Compose, TheHelpNamesOnlyWhatTheProgramHas) {
  EXPECT_EQ(compose::kHelp,
            "Ask VOK for what you need. It works in the project's folder, on the web and in a "
            "browser, and asks when it needs an account such as Mail (Plugins shows what is "
            "connected). It creates helper agents when a job needs them; write @name to ask one "
            "directly. /agents shows who does what. The model button under the message box "
            "chooses the AI VOK uses.");
  std::set<std::string> commands;
  for (const auto& c : vok_interact::builtins::all()) commands.insert(c->name());
  for (const auto& c : vok_interact::builtins::agents()) commands.insert(c->name());
  const std::string_view help = compose::kHelp;
  for (std::size_t at = help.find('/'); at != std::string_view::npos; at = help.find('/', at + 1)) {
    std::size_t end = at + 1;
    while (end < help.size() && std::isalpha(static_cast<unsigned char>(help[end]))) ++end;
    const std::string name(help.substr(at + 1, end - at - 1));
    if (!name.empty()) {
      EXPECT_TRUE(commands.contains(name)) << "/" << name;
    }
  }
}

TEST(Compose, OnlyAFileNamedUvBesideTheProgramCounts) {
  vok_test::TempDir dir;
  EXPECT_EQ(compose::uv_in(std::nullopt), std::nullopt);
  EXPECT_EQ(compose::uv_in(dir.path()), std::nullopt);
  std::filesystem::create_directory(dir / "uv");
  EXPECT_EQ(compose::uv_in(dir.path()), std::nullopt);  // a folder named uv
  vok_test::TempDir other;
  other.write("uv", "#!/bin/sh\n");
  EXPECT_EQ(compose::uv_in(other.path()), other / "uv");
}

TEST(Compose, AComposedProgramOpensOnItsStoreFolder) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL");
  auto ui = compose::compose(
      compose::Inputs{.store = dir / "store", .start = {.project = "Work"}, .window = true});
  ASSERT_TRUE(ui) << ui.error().chain();

  // The page's look.
  auto info = json::to_text(ui->page().info());
  ASSERT_TRUE(info);
  EXPECT_EQ(
      *info,
      R"({"accent":"#335eb7","theme":"system","logo":"ext/logo.svg","welcome":{"title":"What should we )"
      R"(work on?","subtitle":"",)"
      R"("suggestions":[["Make a checklist","Make a packing checklist )"
      R"(for a three-day work trip and save it as packing.md."],["Research on the web","Search )"
      R"(the web for three good free tools to send a small newsletter, and compare them in a )"
      R"(short table."],["A writer and an editor","Set up a writer and an editor. The writer )"
      R"(drafts a short welcome note for new customers of a small bakery, the editor improves )"
      R"(it, and you save the final version as welcome-note.md."]]},"scripts":["reduzuv.js"],)"
      R"("styles":["reduzuv.css","product.css","brand.css"]})");
  EXPECT_EQ(ui->page().version(), "0.21.0");
  // The IFC worker and the framed file page are served from "ext/" under their own policies.
  EXPECT_EQ(ui->page().wasm_workers(), std::set<std::string>{"ext/ifc-worker.js"});
  EXPECT_EQ(ui->page().frame_assets(), std::set<std::string>{"ext/file-frame.html"});
  EXPECT_EQ(ui->opening().start_options().project, "Work");
  EXPECT_EQ(ui->app().name, "VOK");
  EXPECT_EQ(ui->app().tagline, "A team of AI helpers on your computer");
  // The one tool labeler the program adds is its workspace labeler: a result line of another
  // tool is the tool's own first line, as the interaction layer words it.
  ASSERT_EQ(ui->app().labelers.size(), 1u);
  const vok_turn::labels::Labels labels(ui->app().labelers);
  for (const std::string text :
       {"id=m-1, state=active, review=/memory show m-1",
        "invalid input for `computer.click`: look at the window first (computer.look)",
        "nothing matches `cad`.", "ready=true, version=3.2.3"})
    EXPECT_EQ(labels.result_detail("memory.suggest", true, text), text);

  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->assets->title(), "VOK");
  // Every page part the look names is a file of the page's table, and the page loads them;
  // so are the marks of outside services with their credits, the IFC engine's notices and the
  // page's SHA-2 functions with their licence.
  constexpr std::string_view script_type = "text/javascript; charset=utf-8";
  // What the page table names no type for is bytes: the credits, notices, licences and WebP.
  constexpr std::string_view bytes_type = "application/octet-stream";
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"ext/logo.svg", "image/svg+xml"},
      {"ext/reduzuv.js", script_type},
      {"ext/reduzuv.css", "text/css; charset=utf-8"},
      {"ext/product.css", "text/css; charset=utf-8"},
      {"ext/brand.css", "text/css; charset=utf-8"},
      {"ext/providers/claude.svg", "image/svg+xml"},
      {"ext/providers/anthropic.svg", "image/svg+xml"},
      {"ext/providers/chatgpt.svg", "image/svg+xml"},
      {"ext/providers/ollama.svg", "image/svg+xml"},
      {"ext/providers/opencode.svg", "image/svg+xml"},
      {"ext/providers/CREDITS.md", bytes_type},
      {"ext/plugins/blender.png", "image/png"},
      {"ext/plugins/godot.svg", "image/svg+xml"},
      {"ext/plugins/meshy.webp", bytes_type},
      {"ext/plugins/CREDITS.md", bytes_type},
      {"vendor/ifc/LICENSE.md", bytes_type},
      {"vendor/ifc/THIRD_PARTY_NOTICES.txt", bytes_type},
      {"vendor/noble-hashes/sha2.mjs", script_type},
      {"vendor/noble-hashes/_md.mjs", script_type},
      {"vendor/noble-hashes/_u64.mjs", script_type},
      {"vendor/noble-hashes/utils.mjs", script_type},
      {"vendor/noble-hashes/crypto.mjs", script_type},
      {"vendor/noble-hashes/LICENSE", bytes_type}};
  for (const auto& [path, type] : parts) {
    const auto served = opened->assets->get(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->content_type, type) << path;
    EXPECT_FALSE(served->view().empty()) << path;
  }
  // The pictures are what their names say.
  EXPECT_TRUE(opened->assets->get("ext/plugins/blender.png")->view().starts_with("\x89PNG\r\n"));
  const auto webp = opened->assets->get("ext/plugins/meshy.webp")->view();
  EXPECT_TRUE(webp.starts_with("RIFF") && webp.substr(8, 4) == "WEBP");
  // The program's own pictures: the mascot's moods and colours, the faces of agents without a
  // pet, then the pets, forms first, each in every colour; each is the picture its name says.
  std::vector<std::string> artwork;
  for (const std::string name : {"idle", "friendly", "focused", "done", "curious", "blue", "ink",
                                 "pearl", "face-white", "face-blue", "face-pearl", "face-ink"})
    artwork.push_back("mascot/" + name + ".webp");
  for (const std::string form : {"block", "pebble", "arch"})
    artwork.push_back("mascot/face-" + form + ".png");
  for (const std::string form : {"blob", "arch", "block", "pebble"})
    for (const std::string colour :
         {"white", "ink", "blue", "green", "purple", "pink", "orange", "yellow"})
      artwork.push_back("mascot/pets/" + form + "-" + colour + ".webp");
  ASSERT_EQ(artwork.size(), 47u);
  const auto registered = compose::page_artwork();
  EXPECT_EQ(std::vector<std::string>(registered.begin(), registered.end()), artwork);
  for (const auto& name : artwork) {
    const auto served = opened->assets->get("ext/" + name);
    ASSERT_TRUE(served) << name;
    const auto bytes = served->view();
    if (name.ends_with(".png"))
      EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n")) << name;
    else
      EXPECT_TRUE(bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") << name;
  }
  // The outside libraries with their licences and Design Studio's fonts are served under
  // "ext/" too, byte for byte the files the page loads from its own folders.
  const auto served_text = [&](const std::string& path) -> std::string {
    const auto got = opened->assets->get(path);
    return got ? std::string(got->view()) : std::string("<none: " + path + ">");
  };
  const std::string_view libraries[] = {"vendor/ifc/web-ifc-api.js",
                                        "vendor/ifc/web-ifc.wasm",
                                        "vendor/ifc/LICENSE.md",
                                        "vendor/ifc/THIRD_PARTY_NOTICES.txt",
                                        "vendor/three/three.module.js",
                                        "vendor/three/three.core.js",
                                        "vendor/three/loaders/GLTFLoader.js",
                                        "vendor/three/loaders/STLLoader.js",
                                        "vendor/three/controls/OrbitControls.js",
                                        "vendor/three/utils/BufferGeometryUtils.js",
                                        "vendor/three/utils/SkeletonUtils.js",
                                        "vendor/three/LICENSE",
                                        "vendor/maplibre/maplibre-gl.mjs",
                                        "vendor/maplibre/maplibre-gl-shared.mjs",
                                        "vendor/maplibre/maplibre-gl-worker.mjs",
                                        "vendor/maplibre/maplibre-gl.css",
                                        "vendor/maplibre/LICENSE.txt",
                                        "vendor/noble-hashes/sha2.mjs",
                                        "vendor/noble-hashes/_md.mjs",
                                        "vendor/noble-hashes/_u64.mjs",
                                        "vendor/noble-hashes/utils.mjs",
                                        "vendor/noble-hashes/crypto.mjs",
                                        "vendor/noble-hashes/LICENSE"};
  // They are the page's own bytes where they lie, never a copy of them.
  const auto where = [&](const std::string& path) -> const char* {
    const auto got = opened->assets->get(path);
    const auto* view = got ? std::get_if<std::string_view>(&got->bytes) : nullptr;
    return view ? view->data() : nullptr;
  };
  for (const auto path : libraries) {
    const std::string own(path);
    EXPECT_EQ(served_text("ext/" + own), served_text(own)) << path;
    ASSERT_NE(where(own), nullptr) << path;
    EXPECT_EQ(where("ext/" + own), where(own)) << path;
    if (own != "vendor/maplibre/maplibre-gl-shared.mjs") {
      EXPECT_FALSE(served_text(own).empty()) << path;
    }
  }
  EXPECT_EQ(served_text("ext/vendor/maplibre/maplibre-gl-shared.mjs"), "");  // an empty module
  EXPECT_EQ(opened->assets->get("ext/vendor/maplibre/maplibre-gl-shared.mjs")->content_type,
            script_type);
  EXPECT_EQ(served_text("ext/vendor/mermaid.min.js"), served_text("vendor/mermaid/mermaid.min.js"));
  EXPECT_EQ(served_text("ext/vendor/mermaid.LICENSE"), served_text("vendor/mermaid/LICENSE"));
  // Each font is the file the canvas's catalog names by its SHA-256, beside its licence.
  const std::string catalog = served_text("js/design-fonts.js");
  for (const std::string font :
       {"inter", "manrope", "geistmono", "dmsans", "lora", "spacegrotesk", "outfit",
        "playfairdisplay", "worksans", "dmmono", "bitter", "archivo"}) {
    const std::string file = served_text("ext/fonts/" + font + ".woff2");
    EXPECT_TRUE(file.starts_with("wOF2")) << font;
    const auto named = catalog.find("file:\"" + font + "\"");
    ASSERT_NE(named, std::string::npos) << font;
    EXPECT_EQ(catalog.find("sha256:\"" + vok_core::hash::sha256_hex(file) + "\"", named),
              catalog.find("sha256:\"", named))
        << font;
    EXPECT_EQ(served_text("ext/fonts/" + font + ".LICENSE"),
              served_text("fonts/" + font + ".LICENSE"));
  }
  // The entry script imports the page's module that registers the surfaces, by the page's own
  // URL of it (a file the page serves), before it announces the extension with them.
  const auto entry = opened->assets->get("ext/reduzuv.js");
  ASSERT_TRUE(entry);
  const std::string_view script = std::get<std::string_view>(entry->bytes);
  const auto imported = script.find(R"(import "../js/app.js";)");
  ASSERT_NE(imported, std::string_view::npos) << script;
  EXPECT_LT(imported, script.find("extensionReady")) << script;
  EXPECT_TRUE(opened->assets->get("js/app.js"));
  const std::string_view named = "const surfaces = ";
  const auto from = script.find(named);
  ASSERT_NE(from, std::string_view::npos) << script;
  const auto list =
      json::parse(script.substr(from + named.size(), script.find(';', from) - from - named.size()));
  ASSERT_TRUE(list) << script;
  EXPECT_EQ(list->dump(),
            R"(["agents","models","account","updates","place","inspect","agent-chat","diagram",)"
            R"("changes","ambient"])");
  EXPECT_NE(script.find(R"(api.extensionReady("reduzuv", surfaces))"), std::string_view::npos)
      << script;
  const auto page = opened->assets->get("index.html");
  ASSERT_TRUE(page);
  const std::string index = std::get<std::string>(page->bytes);
  const auto at = [&](std::string_view text) { return index.find(text); };
  EXPECT_LT(at(R"(href="ext/reduzuv.css")"), at(R"(href="ext/product.css")"));
  EXPECT_LT(at(R"(href="ext/product.css")"), at(R"(href="ext/brand.css")"));
  EXPECT_LT(at(R"(href="ext/brand.css")"), std::string::npos);
  EXPECT_NE(at(R"(src="ext/reduzuv.js" data-vok-extension="reduzuv")"), std::string::npos);
  EXPECT_TRUE(opened->host.has_computer());  // its facade has the computer service
  auto& host = *opened->host.served().methods;
  auto& feed = *opened->host.served().feed;
  const auto answer = host.call(vok_server::HostCaller::window_page("main"), "hello",
                                json::Value::object(), vok_os::sync::CancelToken());
  ASSERT_TRUE(answer) << answer.error().chain();
  // The page gets the look the program was composed with.
  EXPECT_EQ((*answer)["ui"].dump(), *info);
  EXPECT_EQ((*answer)["version"], "0.55.0");
  EXPECT_EQ(host.manifest("VOK")["theme_color"], "#335eb7");
  // Making a chat here needs the owner: a paired device is refused before anything runs.
  const auto refused = host.call(vok_server::HostCaller{}, "chat_new", json::Value::object(),
                                 vok_os::sync::CancelToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a paired device may not call this method");
  EXPECT_EQ(feed.replay_after(0)->size(), 0u);
  EXPECT_FALSE(feed.replay_after(5));
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(1), vok_os::sync::CancelToken()));
  // The facade's store is the store folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "store"));
}

// The composed program keeps the keys the settings save (its facade installs the store's key
// store as the key source) and says nothing of a feature left out at its start.
TEST(Compose, TheComposedProgramKeepsSavedKeysWithoutAWarning) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL")
      .unset("VOK_SECRETS_KEY");
  const auto before = vok_model::keys::source();
  vok_os::log::Capture capture;
  auto ui = compose::compose(compose::Inputs{.store = dir / "store", .start = {.project = "Work"}});
  ASSERT_TRUE(ui) << ui.error().chain();
  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const auto keys =
      opened->host.served().methods->call(vok_server::HostCaller::window_page("main"), "api_keys",
                                          json::Value::object(), vok_os::sync::CancelToken());
  ASSERT_TRUE(keys) << keys.error().chain();
  EXPECT_EQ(keys->dump(), R"({"can_save":true,"saved":[]})");
  for (const auto& e : capture.events())
    EXPECT_NE(e.message, "this feature is not available yet and was left out") << e.target;
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(1), vok_os::sync::CancelToken()));
  vok_model::keys::set_source(before);
}

// The window's facade offers the web and the browser to every agent, in that order, and the
// browser's actions are listed whether or not this computer has a browser; then the computer,
// which its host says it has.
TEST(Compose, TheComposedProgramOffersTheBrowser) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .set("VOK_BROWSER_BIN", (dir / "no-browser-here").string())
      .unset("VOK_MODEL");
  auto ui = compose::compose(
      compose::Inputs{.store = dir / "store", .start = {.project = "Work"}, .window = true});
  ASSERT_TRUE(ui) << ui.error().chain();
  ASSERT_TRUE(ui->app().vok);
  std::vector<std::string> services;
  for (const auto& service : ui->app().vok->parts().per_agent)
    services.push_back(service->listing()->name());
  EXPECT_EQ(services, (std::vector<std::string>{"web", "browser", "computer"}));
  const auto actions = ui->app().vok->parts().per_agent[1]->listing()->actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions[0].name, "browser.open");
  // The computer is off until the person turns it on: an agent's tool offers nothing, the
  // listing the whole catalog.
  const auto& computer = ui->app().vok->parts().per_agent[2];
  EXPECT_TRUE(computer->for_owner({"agent"})->actions().empty());
  EXPECT_EQ(computer->listing()->actions().size(), 14U);
  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_TRUE(opened->host.has_computer());
  // Serving it with saved tokens is refused before anything is bound.
  const auto refused = vok_desktop::ui::screen_stays_here(opened->host.has_computer(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this app lets agents use the computer; a runtime other machines connect to must not "
            "(VokBuilder::computer(false) when serving with tokens)");
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(1), vok_os::sync::CancelToken()));
}

// The external agent programs' catalog is the facade's too (what /agents names a program's
// model by), in the window and in the server, and the same one the windows are given.
TEST(Compose, TheFacadeHoldsTheExternalProgramsCatalog) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL");
  for (const bool window : {true, false}) {
    auto ui = compose::compose(compose::Inputs{
        .store = dir / (window ? "window" : "served"), .start = {}, .window = window});
    ASSERT_TRUE(ui) << ui.error().chain();
    ASSERT_TRUE(ui->app().vok);
    const auto& held = ui->app().vok->parts().workers;
    ASSERT_TRUE(held) << window;
    EXPECT_EQ(held.get(), ui->features().workers().get());
  }
}

// The headless server, with saved tokens or without, is composed without the computer: its
// facade has no computer service, nothing of computer use is written to the store, and its
// host refuses the computer's actions. The window has it.
TEST(Compose, OnlyTheWindowUsesTheComputer) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL");
  const auto services_of = [](const vok_desktop::ui::VokUi& ui) {
    std::vector<std::string> services;
    for (const auto& service : ui.app().vok->parts().per_agent)
      services.push_back(service->listing()->name());
    return services;
  };
  auto served = compose::compose(compose::Inputs{.store = dir / "served", .start = {}});
  ASSERT_TRUE(served) << served.error().chain();
  EXPECT_EQ(services_of(*served), (std::vector<std::string>{"web", "browser"}));
  auto opened = vok_desktop::ui::open(std::move(*served), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_FALSE(opened->host.has_computer());
  EXPECT_TRUE(vok_desktop::ui::screen_stays_here(opened->host.has_computer(), true));
  auto& host = *opened->host.served().methods;
  const auto main = vok_server::HostCaller::window_page("main");
  const auto context =
      host.call(main, "computer_context", json::Value::object(), vok_os::sync::CancelToken());
  ASSERT_TRUE(context) << context.error().chain();
  EXPECT_TRUE(context->is_null());
  const auto stop =
      host.call(main, "computer_stop", json::Value::object(), vok_os::sync::CancelToken());
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "this app does not use the computer");
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(1), vok_os::sync::CancelToken()));
  EXPECT_FALSE(std::filesystem::exists(dir / "served" / "computer.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "served" / "computer-hazard.json"));

  auto window =
      compose::compose(compose::Inputs{.store = dir / "window", .start = {}, .window = true});
  ASSERT_TRUE(window) << window.error().chain();
  EXPECT_EQ(services_of(*window), (std::vector<std::string>{"web", "browser", "computer"}));
  // The window's computer proves a message's conversation and keeps its hazard.
  std::shared_ptr<vok_computer::ComputerService> computer;
  for (const auto& service : window->app().vok->parts().per_agent)
    if (const auto* computers = dynamic_cast<const vok_computer::Computers*>(service.get()))
      computer = computers->service();
  ASSERT_NE(computer, nullptr);
  EXPECT_TRUE(computer->safety().has_evidence());
  EXPECT_TRUE(computer->has_switch_file());
}

// The headless server registers every feature's page methods but opening at login, the
// product account's among them, and sets up no other computers; the window has both.
TEST(Compose, TheServerHasEveryFeatureHandlerButOpeningAtLogin) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL");
  const std::string account[] = {"reduzuv.account",        "reduzuv.account_sign_in",
                                 "reduzuv.account_cancel", "reduzuv.account_sign_out",
                                 "reduzuv.manage_account", "reduzuv.phone_qr"};
  const auto computers = std::make_shared<const vok_desktop::computers::ComputerSetup>(
      vok_desktop::computers::ComputerSetup{
          .ssh_config = std::nullopt,
          .contract = std::make_shared<const vok_desktop::computers::Contract>(),
          .build = {},
          .secrets = {},
          .given = {},
      });
  auto served = compose::compose(
      compose::Inputs{.store = dir / "served", .start = {}, .computers = computers});
  ASSERT_TRUE(served) << served.error().chain();
  auto window = compose::compose(compose::Inputs{
      .store = dir / "window", .start = {}, .window = true, .computers = computers});
  ASSERT_TRUE(window) << window.error().chain();
  EXPECT_FALSE(served->opening().computers());
  ASSERT_TRUE(window->opening().computers());
  EXPECT_EQ(window->opening().computers()->contract, computers->contract);
  std::set<std::string> in_server;
  for (const auto& [name, handler] : served->features().handlers()) in_server.insert(name);
  std::set<std::string> in_window;
  for (const auto& [name, handler] : window->features().handlers()) in_window.insert(name);
  for (const auto& name : account) {
    EXPECT_TRUE(in_server.contains(name)) << name;
    EXPECT_TRUE(in_window.contains(name)) << name;
  }
  EXPECT_FALSE(in_server.contains("reduzuv.login"));
  EXPECT_TRUE(in_window.contains("reduzuv.login"));
  std::set<std::string> window_only;
  std::ranges::set_difference(in_window, in_server,
                              std::inserter(window_only, window_only.begin()));
  EXPECT_EQ(window_only, std::set<std::string>{"reduzuv.login"});

  // The page reaches them through "ext".
  auto opened = vok_desktop::ui::open(std::move(*served), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const auto answer = opened->host.served().methods->call(
      vok_server::HostCaller::window_page("main"), "ext",
      json::Value{{"name", "reduzuv.account"}, {"params", json::Value()}},
      vok_os::sync::CancelToken());
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_TRUE(answer->is_object()) << answer->dump();
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(1), vok_os::sync::CancelToken()));
}

// Pairing with the product account without saved tokens is refused once the host is open,
// before anything is bound (a Unix address would be refused for its own reason next).
TEST(Compose, ServingAnAccountPairingNeedsSavedTokens) {
  struct NoAssertion : vok_server::serve::AssertionVerifier {
    std::optional<vok_server::serve::VerifiedAssertion> verify(
        std::string_view, std::string_view, std::string_view,
        const vok_os::sync::CancelToken&) override {
      return std::nullopt;
    }
  };
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL");
  auto ui = compose::compose(compose::Inputs{.store = dir / "store", .start = {}});
  ASSERT_TRUE(ui) << ui.error().chain();
  auto pairing =
      vok_server::serve::AccountPairing::make("route-1", "owner", std::make_shared<NoAssertion>());
  ASSERT_TRUE(pairing);
  ui->opening().account_pairing(std::move(*pairing));
  vok_desktop::ui::ServeSettings settings;
  settings.address = "unix:" + (dir / "vok.sock").string();
  settings.open.log_to_file = false;
  const auto served = vok_desktop::ui::serve(std::move(*ui), std::move(settings));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "account pairing needs saved access tokens");
  EXPECT_FALSE(std::filesystem::exists(dir / "vok.sock"));
}

TEST(Compose, TheEnvironmentOfEveryWindowIsReadWhenTheProgramIsComposed) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .set("VOK_TRACE", "summary")
      .set("VOK_PRICE", "3, 15, 0.3")
      .unset("VOK_MODEL");
  auto ui = compose::compose(compose::Inputs{.store = dir / "store", .start = {}});
  ASSERT_TRUE(ui) << ui.error().chain();
  EXPECT_EQ(ui->app().trace_mode, vok_turn::trace::TraceMode::Summary);
  EXPECT_EQ(ui->app().provider, "mock");
  ASSERT_TRUE(ui->app().pricing);
  EXPECT_EQ(ui->app().pricing->input, 3);
  EXPECT_EQ(ui->app().pricing->output, 15);
  EXPECT_EQ(ui->app().pricing->cached, 0.3);

  env.unset("VOK_TRACE").unset("VOK_PRICE");
  auto plain = compose::compose(compose::Inputs{.store = dir / "other", .start = {}});
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_EQ(plain->app().trace_mode, vok_turn::trace::TraceMode::Full);
  EXPECT_FALSE(plain->app().pricing);
}

TEST(Compose, AModelThatCannotBeBuiltFailsOpening) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("OPENAI_API_KEY")
      .unset("VOK_MODEL");
  auto ui =
      compose::compose(compose::Inputs{.store = dir / "store", .start = {.model = "openai:gpt-5"}});
  ASSERT_TRUE(ui) << ui.error().chain();
  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().chain().find("OPENAI_API_KEY"), std::string::npos)
      << opened.error().chain();
}

TEST(Compose, TheCoordinatorOffersTheDesignActionsAndNoFileToolsUpFront) {
  const auto profile = compose::coordinator_profile();
  EXPECT_EQ(
      profile.core_actions,
      (std::vector<std::string>{"design.create", "design.list", "design.read", "design.read_text",
                                "design.propose", "design.prepare_font"}));
  EXPECT_EQ(profile.prompts.system, vok_desktop::voice::kSystemPrompt);
  // Its distillers are the chat's: the defaults and the file tool's.
  const auto chat_like = vok_runtime::profile::AgentProfile::builder().build();
  EXPECT_EQ(profile.distillers.distillers.size(), chat_like.distillers.distillers.size() + 1);
}

// The composed application makes each project's orchestrator: the project's own, with the
// coordinator among its profiles, and the window opens on the default project's.
TEST(Compose, TheComposedProgramMakesEachProjectsOrchestrator) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL");
  auto ui = compose::compose(compose::Inputs{.store = dir / "store", .start = {}});
  ASSERT_TRUE(ui) << ui.error().chain();
  ASSERT_TRUE(ui->app().orchestrate);
  ASSERT_TRUE(ui->app().vok);
  const auto& vok = *ui->app().vok;
  auto project = vok.find_or_create_project("Team", "");
  ASSERT_TRUE(project) << project.error().message();
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto made = ui->app().orchestrate->make(
      vok, *project, std::make_shared<vok_runtime::approval::ApprovalGate>(approver));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->project(), project->id.str());
  const auto core = std::dynamic_pointer_cast<vok_orchestrate::core::ProjectOrchestrator>(*made);
  ASSERT_TRUE(core);
  std::vector<std::string> names;
  for (const auto& p : core->core()->agents().profiles()) {
    names.push_back(p.name);
    if (p.name == "coordinator") {
      EXPECT_EQ(p.summary, "splits and delegates; no file tools up front");
    }
  }
  EXPECT_NE(std::ranges::find(names, "coordinator"), names.end());

  auto opened = vok_desktop::ui::open(std::move(*ui), {.log_to_file = false});
  ASSERT_TRUE(opened) << opened.error().chain();
  const auto hello =
      opened->host.served().methods->call(vok_server::HostCaller::window_page("main"), "hello",
                                          json::Value::object(), vok_os::sync::CancelToken());
  ASSERT_TRUE(hello) << hello.error().chain();
  EXPECT_EQ((*hello)["approvals"], json::Value::array());
  EXPECT_TRUE(opened->host.stop(std::chrono::seconds(1), vok_os::sync::CancelToken()));
}

// The automation runs an orchestrator takes up while the program opens are driven once it is
// open: at the end of opening, or where the opener says so (the served program, after its
// address line).
TEST(Compose, TheRunsTakenUpWhileTheProgramOpensAreDrivenOnceItIsOpen) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "told later" : "at the end of opening");
    vok_test::TempDir dir;
    vok_test::EnvGuard env;
    env.set("VOK_PROVIDER", "mock")
        .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
        .unset("VOK_MODEL");
    auto ui = compose::compose(compose::Inputs{.store = dir / "store", .start = {}});
    ASSERT_TRUE(ui) << ui.error().chain();
    const auto& vok = *ui->app().vok;
    auto project = vok.find_or_create_project("Team", "");
    ASSERT_TRUE(project) << project.error().message();
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    auto made = ui->app().orchestrate->make(
        vok, *project, std::make_shared<vok_runtime::approval::ApprovalGate>(approver));
    ASSERT_TRUE(made) << made.error().message();
    const auto core = std::dynamic_pointer_cast<vok_orchestrate::core::ProjectOrchestrator>(*made);
    ASSERT_TRUE(core);
    // A driver started while the program opens, as the recovery starts one.
    std::atomic<bool> told = !later;
    std::promise<bool> driven;
    auto drove = driven.get_future();
    ASSERT_TRUE(core->core()->run_drivers().spawn([&] { driven.set_value(told.load()); }));

    auto opened =
        vok_desktop::ui::open(std::move(*ui), {.log_to_file = false, .tell_open_later = later});
    ASSERT_TRUE(opened) << opened.error().chain();
    if (later) {
      EXPECT_EQ(drove.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      told = true;
      opened->tell_open();
    }
    EXPECT_TRUE(drove.get());
    EXPECT_TRUE(opened->host.stop(std::chrono::seconds(1), vok_os::sync::CancelToken()));
  }
}

// A project whose only work is a schedule with a next run is opened at start as one with open
// tasks is.
TEST(Compose, AProjectWithAScheduleHasWorkAtStart) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_PROVIDER", "mock")
      .set("VOK_MOCK_SCRIPT", dir.write("script.json", "[]").string())
      .unset("VOK_MODEL");
  auto ui = compose::compose(compose::Inputs{.store = dir / "store", .start = {}});
  ASSERT_TRUE(ui) << ui.error().chain();
  const auto& store = *ui->app().vok->engine()->store();
  namespace schedule = vok_orchestrate::schedule;
  const auto every = schedule::ScheduleRecord::create(
      "p-scheduled", "w", vok_orchestrate::spec::TaskSpec("x"), {.every_minutes = 10},
      vok_core::schedule::Calendar::system());
  ASSERT_TRUE(store.records().put(schedule::kScheduleKind, every.id, every.project,
                                  *json::to_value(every)));
  const auto with_work = ui->app().orchestrate->projects_with_work(store);
  ASSERT_TRUE(with_work) << with_work.error().message();
  EXPECT_EQ(*with_work, std::vector<std::string>{"p-scheduled"});
}

}  // namespace
