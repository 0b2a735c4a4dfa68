// The feature handlers' types, for whoever registers handlers without assembling a host (the
// user-interface builder): what a handler is, not what it is handed (setup.hpp).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/general_error.hpp"
#include "vok_core/result.hpp"
#include "vok_host/rows.hpp"

namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_host {

// What a window handler and a project handler are handed (setup.hpp).
struct WindowHandlerCtx;
struct ProjectHandlerCtx;

// A handler's answer: the JSON it answers, or its failure (error.hpp's Result<Value>).
using HandlerResult = vok_core::Expected<nlohmann::ordered_json, vok_core::GeneralError>;
// Feature handlers, registered once at assembly: a window handler is reached with "ext", a
// project handler with the resource operation "extension" on its project.
using WindowHandler = std::function<HandlerResult(
    const WindowHandlerCtx&, nlohmann::ordered_json params, const vok_os::sync::CancelToken&)>;
using ProjectHandler = std::function<HandlerResult(
    const ProjectHandlerCtx&, nlohmann::ordered_json params, const vok_os::sync::CancelToken&)>;
using Handler = std::variant<WindowHandler, ProjectHandler>;
// The handlers by name.
using Handlers = std::map<std::string, Handler, std::less<>>;

// What a feature handler answers, declared beside it for the page's wire types: its name, where
// it is reached, and its answer, the members of its record (`answers::shape`, answers.hpp) or
// the page's type of an answer that is no record of its own ("GitState").
struct HandlerDeclaration {
  enum class Place { window, project };
  std::string_view name;
  Place place = Place::window;
  rows::Shape answer = nullptr;
  std::string_view answer_page_type;

  // A handler that answers the record of `shape`.
  static constexpr HandlerDeclaration record(std::string_view name, Place place,
                                             rows::Shape shape) {
    return HandlerDeclaration{name, place, shape, {}};
  }
  // A handler that answers the page's type `type`.
  static constexpr HandlerDeclaration page(std::string_view name, Place place,
                                           std::string_view type) {
    return HandlerDeclaration{name, place, nullptr, type};
  }
};

}  // namespace vok_host
