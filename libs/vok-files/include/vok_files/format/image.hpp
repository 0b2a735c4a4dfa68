// The image format (png, jpg, jpeg, gif, webp, svg): images are recognised by their
// signature and described by their media type and, where the header gives it, their size in
// pixels; nothing is ever decoded, and images are never changed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/format/format.hpp"

namespace vok_files::format::image {

// The media type and size of bytes by their first bytes, or Error::Format "not an image VOK
// shows". A truncated PNG, JPEG or GIF header still gives its media type, without a size.
Result<model::Image> sniff(std::string_view bytes);

class Image final : public Format {
 public:
  std::string_view name() const override { return "image"; }
  std::span<const std::string_view> extensions() const override;
  model::Kind kind() const override { return model::Kind::Image; }
  Result<model::Content> read(std::string_view bytes) const override;
  // Error::Input "VOK shows images but does not change them; make a new one (code.run can
  // draw one)".
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

}  // namespace vok_files::format::image
