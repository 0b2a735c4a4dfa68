// What one action gives back: the JSON the model reads, plus the command line it ran, the
// files it produced or changed, the pictures it made and an effect outside the computer.
// The engine takes it apart (Adapter::run's caller): `command` and `effect` go into the
// invocation record, pictures are held for the turn, each produced artifact is stored.
//
// A ProducedArtifact is a produced file, or (pre_change set) the content a file had before
// the action changed it, kept so the change can be restored. Kind "blob" leaves the kind
// to the engine, which finds it from the bytes. The constructors carry the names `bytes`
// and `before`, so the matching members are `content` and `pre_change`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace vok_tools {

using vok_core::artifact::ArtifactKind;
using vok_core::artifact::Provenance;
using vok_core::invocation::ExternalEffect;
using Value = vok_core::json::Value;

struct ProducedArtifact {
  ArtifactKind kind;
  std::string name;                      // display and file name
  std::string content;                   // the bytes
  std::optional<Provenance> provenance;  // none: produced by this call's invocation
  std::optional<std::string> path;       // the file it stands for (meta "path")
  bool pre_change = false;  // content is what the file at `path` held before the action

  // A produced artifact with this kind, name and content; no provenance, no path.
  static ProducedArtifact bytes(ArtifactKind kind, std::string name, std::string content);
  // The pre-change copy of the file at `path`, named after its last "/" component (the
  // whole path without one; empty when the path ends in "/").
  static ProducedArtifact before(ArtifactKind kind, std::string path, std::string content);
  // Sets `path`, replacing an earlier one.
  ProducedArtifact at(std::string file_path) &&;

  friend bool operator==(const ProducedArtifact&, const ProducedArtifact&) = default;
};

struct Picture {
  std::string media_type;                   // a MIME type such as "image/png"
  std::shared_ptr<const std::string> data;  // immutable; copies share one buffer
};

struct ActionOutput {
  // An output with this JSON and nothing else.
  explicit ActionOutput(Value json_output);

  vok_core::json::BoxedValue output;
  std::optional<std::vector<std::string>> command;  // program first
  std::vector<ProducedArtifact> produced;
  std::vector<Picture> pictures;
  std::optional<ExternalEffect> effect;

  // Appends a picture holding `image` in a new shared buffer.
  ActionOutput with_image(std::string media_type, std::string image) &&;
  // Sets the effect, replacing an earlier one.
  ActionOutput with_effect(ExternalEffect external_effect) &&;
  // Sets the command line, replacing an earlier one.
  ActionOutput with_command(std::vector<std::string> command_line) &&;
  // Appends a produced artifact.
  ActionOutput with_artifact(ProducedArtifact artifact) &&;
};

}  // namespace vok_tools
