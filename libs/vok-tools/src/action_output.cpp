// Constructors and builders of action outputs and produced artifacts.
#include "vok_tools/action_output.hpp"

#include <utility>

#include "vok_core/json/value.hpp"

namespace vok_tools {

// The result carries no path and is not marked as pre-change content; a caller that knows the file
// adds its path afterwards with at().
ProducedArtifact ProducedArtifact::bytes(ArtifactKind kind, std::string name, std::string content) {
  return ProducedArtifact{.kind = std::move(kind),
                          .name = std::move(name),
                          .content = std::move(content),
                          .provenance = std::nullopt,
                          .path = std::nullopt,
                          .pre_change = false};
}

// Holds what a file contained before a change, with the full path kept beside the short name.
ProducedArtifact ProducedArtifact::before(ArtifactKind kind, std::string path,
                                          std::string content) {
  auto slash = path.rfind('/');
  // The name is the part after the last slash: "src/a.cpp" gives "a.cpp", and a path without a
  // slash is its own name. It is a separate copy, so moving the path below does not disturb it.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return ProducedArtifact{.kind = std::move(kind),
                          .name = std::move(name),
                          .content = std::move(content),
                          .provenance = std::nullopt,
                          .path = std::move(path),
                          .pre_change = true};
}

// Callable on an rvalue only, since it moves the whole object out; the name stays as it was, even
// if the new path ends differently.
ProducedArtifact ProducedArtifact::at(std::string file_path) && {
  path = std::move(file_path);
  return std::move(*this);
}

ActionOutput::ActionOutput(Value json_output) : output(std::move(json_output)) {}

ActionOutput ActionOutput::with_image(std::string media_type, std::string image) && {
  // The image bytes sit behind a shared pointer to const, so copies of the output share one
  // buffer.
  pictures.push_back(Picture{.media_type = std::move(media_type),
                             .data = std::make_shared<const std::string>(std::move(image))});
  return std::move(*this);
}

ActionOutput ActionOutput::with_effect(ExternalEffect external_effect) && {
  // A second call replaces the effect, whereas pictures and artifacts accumulate.
  effect = std::move(external_effect);
  return std::move(*this);
}

ActionOutput ActionOutput::with_command(std::vector<std::string> command_line) && {
  command = std::move(command_line);
  return std::move(*this);
}

ActionOutput ActionOutput::with_artifact(ProducedArtifact artifact) && {
  produced.push_back(std::move(artifact));
  return std::move(*this);
}

}  // namespace vok_tools
