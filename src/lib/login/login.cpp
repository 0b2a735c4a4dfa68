// Opening at login (see login.hpp).
#include "vok_desktop/login/login.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_desktop::login {

using vok_core::json::Value;
namespace fs = std::filesystem;

// Turns opening at login on and off through a desktop entry in the user's autostart folder. The
// file itself is the only state: `set` writes or removes it, and `view` looks for it afresh on
// each call. The window handler applies a requested change first and then answers with the view,
// so the page sees the result. An XDG_CONFIG_HOME that is not an absolute path is passed over in
// favour of .config under HOME.
std::optional<fs::path> item_path() {
  fs::path config;
  if (auto xdg = vok_os::env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    config = *xdg;
  else if (auto home = vok_os::env::get("HOME"); home && !home->empty())
    config = fs::path(*home) / ".config";
  else
    return std::nullopt;
  return config / "autostart" / fmt::format("{}.desktop", kLabel);
}

// Follows the kernel's link to the running executable; a link that cannot be read gives nullopt,
// which `view` shows as unsupported.
std::optional<fs::path> program() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self;
}

// Inside the quoted Exec value, quotes, backticks, dollars and backslashes take a backslash, and a
// percent sign is doubled because a single one starts a field code. So /opt/a$b%c becomes
// /opt/a\$b%%c.
std::string entry(const fs::path& program) {
  std::string quoted;
  for (const char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=VOK\nExec=\"{}\"\nX-GNOME-Autostart-enabled=true\n",
      quoted);
}

DesktopResult<void> set(bool on) {
  const auto path = item_path();
  if (!path) return std::unexpected(DesktopError("Vok cannot find your home folder"));
  if (!on) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so turning it off twice succeeds.
    fs::remove(*path, ec);
    if (ec) return std::unexpected(DesktopError(ec.message()));
    return {};
  }
  const auto self = program();
  if (!self) return std::unexpected(DesktopError("This copy of Vok is not an installed app"));
  std::error_code ec;
  // The autostart folder may not exist yet; one that already does is no error.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(DesktopError(ec.message()));
  auto temp = *path;
  temp += ".tmp";
  if (auto written = vok_os::fs::write_replace(*path, temp, entry(*self), 0644); !written)
    return std::unexpected(DesktopError(written.error().message()));
  return {};
}

namespace {

struct LoginView {
  bool supported = false;
  bool on = false;
};
constexpr auto kLoginView =
    vok_host::answers::record<LoginView>(vok_core::json::field("supported", &LoginView::supported),
                                         vok_core::json::field("on", &LoginView::on));

}  // namespace

Value view() {
  const auto path = item_path();
  std::error_code ec;
  return vok_host::answers::of(
      kLoginView, LoginView{.supported = program().has_value(),
                            .on = path.has_value() && fs::exists(fs::status(*path, ec))});
}

std::span<const vok_host::HandlerDeclaration> declared() {
  using H = vok_host::HandlerDeclaration;
  // Static, because the returned span only points at the array.
  static constexpr auto kDeclared = std::to_array<H>({
      H::record("reduzuv.login", vok_host::HandlerDeclaration::Place::window,
                vok_host::answers::shape<kLoginView>),
  });
  return kDeclared;
}

void handlers(FeatureSink& sink) {
  sink.window_handler("reduzuv.login",
                      [](const vok_host::WindowHandlerCtx&, Value params,
                         const vok_os::sync::CancelToken&) -> vok_host::Result<Value> {
                        // Parameters without a boolean "set" change nothing and just read the
                        // current view.
                        if (params.is_object())
                          if (auto s = params.find("set"); s != params.end() && s->is_boolean())
                            if (auto done = set(s->get<bool>()); !done)
                              return std::unexpected(vok_host::HostError(done.error().message()));
                        return view();
                      });
}

}  // namespace vok_desktop::login
