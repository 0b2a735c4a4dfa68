// The Blender tool adapter and window handlers (tools.hpp).
#include "vok_blender/tools.hpp"

#include <nlohmann/json.hpp>

#include "vok_blender/scene.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_blender {

namespace {

using vok_core::action::RiskTier;
using vok_tools::ActionDescriptor;

std::vector<ActionDescriptor> descriptors() {
  // Accepts an object without any keys, for the two actions that take no input.
  const Value none = {
      {"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}};
  auto prepare =
      ActionDescriptor::create(
          "blender.prepare",
          "Set up Blender 3.4 on this computer. Checks the system's Blender build before "
          "first use. Always requires approval.",
          RiskTier::Mutate)
          .with_input_schema(none);
  // Set on both actions that change the installation, and not on the render below, which is marked
  // auto_eligible instead.
  prepare.ask_each_time = true;
  auto remove = ActionDescriptor::create(
                    "blender.remove",
                    "Remove idle Blender setup from this computer. Renders saved in projects stay.",
                    RiskTier::Mutate)
                    .with_input_schema(none);
  remove.ask_each_time = true;
  auto schema = scene::schema();
  auto render = ActionDescriptor::create(
                    "blender.render",
                    "Build a 3D scene from boxes, spheres, cylinders and triangle meshes with "
                    "materials, a camera and lights, in meters. Blender renders it with Cycles and "
                    "saves <name>.png, <name>.glb, an editable <name>.blend and <name>.scene.json "
                    "in a new folder blender/<name> of the current project. To change a scene, "
                    "send the full scene again. Requires prepared Blender; use blender.prepare if "
                    "missing.",
                    RiskTier::Mutate)
                    .with_input_schema(schema ? std::move(*schema) : Value{{"type", "object"}});
  render.auto_eligible = true;
  // Keep this order: the end-to-end test finds the actions by position.
  std::vector<ActionDescriptor> out;
  out.push_back(std::move(prepare));
  out.push_back(std::move(remove));
  out.push_back(std::move(render));
  return out;
}

// Turns a failure of this module into the adapter's tool error and keeps its message word for
// word.
vok_tools::Result<vok_tools::ActionOutput> answer(Result<vok_tools::ActionOutput> out) {
  if (!out) return std::unexpected(vok_tools::AdapterError::Tool{out.error().message()});
  return std::move(*out);
}

}  // namespace

Result<Value> remove_engine(Blender& blender) {
  // Fails at once when Blender is in use instead of waiting. The hold is never read, but it must
  // stay a named variable so that it lasts until remove() has returned.
  auto hold = VOK_TRY(blender.try_hold());
  return blender.remove();
}

std::vector<ActionDescriptor> BlenderTools::actions() {
  return descriptors();
}

vok_tools::ActionList BlenderTools::action_list() {
  return vok_tools::made_once([] { return descriptors(); });
}

std::optional<std::string> BlenderTools::summary() {
  return "build 3D scenes with Blender and save a render, a GLB model and an editable .blend "
         "file in the project";
}

vok_tools::Result<vok_tools::ActionOutput> BlenderTools::run(
    std::string_view action, vok_tools::Value input, const vok_tools::RunCtx& ctx,
    const vok_os::sync::CancelToken& cancel) {
  if (action == "blender.prepare") {
    // The lambda gives VOK_TRY a function of its own to leave, one that returns this module's
    // Result; answer() then converts any failure to the adapter's error type.
    return answer([&]() -> Result<vok_tools::ActionOutput> {
      // Unlike removal, setup waits its turn and can be cancelled while it waits. The hold lasts
      // through prepare().
      auto hold = VOK_TRY(blender_->wait(cancel));
      return vok_tools::ActionOutput(VOK_TRY(blender_->prepare(cancel)));
    }());
  }
  if (action == "blender.remove") {
    return answer([&]() -> Result<vok_tools::ActionOutput> {
      return vok_tools::ActionOutput(VOK_TRY(remove_engine(*blender_)));
    }());
  }
  if (action == "blender.render") return answer(render(*blender_, input, ctx.workspace, cancel));
  return std::unexpected(vok_tools::AdapterError::UnknownAction{std::string(action)});
}

vok_host::Handlers handlers(std::shared_ptr<Blender> blender) {
  vok_host::Handlers out;
  // Each handler captures the shared pointer by value, which keeps the Blender object alive for as
  // long as the handler exists.
  out["reduzuv.blender_state"] = vok_host::WindowHandler(
      [blender](const vok_host::WindowHandlerCtx&, Value,
                const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        return Value{{"supported", true}, {"ready", blender->ready()}};
      });
  out["reduzuv.blender_remove"] = vok_host::WindowHandler(
      [blender](const vok_host::WindowHandlerCtx&, Value params,
                const vok_os::sync::CancelToken&) -> vok_host::HandlerResult {
        // For parameters that are not an object, end() only fills the variable; the condition
        // below tests is_object() first, so it is never dereferenced. A missing key, false, or the
        // string "true" all lead to the refusal, and only a boolean true goes on.
        const auto approved = params.is_object() ? params.find("approved") : params.end();
        if (!params.is_object() || approved == params.end() || !approved->is_boolean() ||
            !approved->get<bool>())
          return std::unexpected(vok_core::GeneralError("Choose Remove Blender in Plugins"));
        auto removed = remove_engine(*blender);
        if (!removed) return std::unexpected(vok_core::GeneralError(removed.error().message()));
        return std::move(*removed);
      });
  return out;
}

}  // namespace vok_blender
