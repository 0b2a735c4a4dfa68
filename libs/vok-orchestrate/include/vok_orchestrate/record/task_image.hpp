// TaskImage: one picture the person sent with the message that created a task: its path in
// the project's workspace folder exactly as the message gave it, the SHA-256 of its bytes and
// its size. The bytes are not kept: each attempt reads the picture again and hands it to the
// model only when it is unchanged (`read_admitted`).
//
// JSON: {"path":…,"sha256":…,"size":…}, all three required.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/error_kinds.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"
#include "vok_model/message.hpp"

namespace vok_orchestrate::record {

struct TaskImage {
  std::string path;
  std::string sha256{};
  std::uint64_t size = 0;

  friend bool operator==(const TaskImage&, const TaskImage&) = default;
};
VOK_JSON_CODEC(TaskImage);

// Why a task's pictures could not be admitted or read again: a kind, and the text.
enum class ImageErrorKind : std::uint8_t {
  refused,  // admission refused a picture (missing, not a picture, past the limits)
  outside,  // a picture is no longer inside the folder, or no longer a regular file
  changed,  // a picture's bytes or size changed, or it can no longer be read as one
};

class ImageError : public vok_core::KindAndText<ImageErrorKind> {
 public:
  using KindAndText::KindAndText;
};

// The pictures of a person's message as a task admits them: each read once inside `folder`
// (at most 8, each a PNG, GIF, JPEG or WebP picture within the size limits); the first
// failure otherwise (`refused`).
vok_core::Expected<std::vector<TaskImage>, ImageError> admit_images(
    const std::filesystem::path& folder, const std::vector<std::string>& paths);

// Reads the task's pictures again for a model call, in list order. A picture no longer inside
// `folder` or no longer a regular file fails (`outside`) with "The picture {path} is not in
// {place}."; one that cannot be read as a picture, or whose bytes or size changed (`changed`),
// with "The picture {path} changed or was removed after it was sent." Blocks on the file
// system.
vok_core::Expected<std::vector<vok_model::Picture>, ImageError> read_admitted(
    const std::filesystem::path& folder, const std::vector<TaskImage>& images,
    std::string_view place);

}  // namespace vok_orchestrate::record
