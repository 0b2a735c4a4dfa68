// The answer of an image generation: the image file's bytes, owned by the result.
#pragma once

#include <string>

namespace vok_model {

struct GeneratedImage {
  std::string media_type;
  std::string data;
};

}  // namespace vok_model
