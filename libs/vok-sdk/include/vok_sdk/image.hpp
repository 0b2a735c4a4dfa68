// vok_sdk::ImageGenerator: the tool "image" with its one action "image.generate", which
// asks the turn's model provider for one PNG image made from a text prompt and saves it as
// a new file in the project's folder.
//
//   image.generate {prompt}  -> {"path": file name, "width": pixels, "height": pixels}
//
// The provider's bytes are checked strictly before anything is written: media type exactly
// "image/png", at most 25 MiB, no animation chunk, nothing after the end chunk, a sound
// container, 1 to 8192 pixels each way, at most 32,000,000 pixels, and a first frame that
// decodes completely (the decoder may use at most 64 MiB of its own). The first failed check
// fails the call with "invalid generated image: " and its reason.
//
// The file is written aside (a temporary file in the same folder, synced), then moved to the
// first free name of generated-image.png, generated-image-2.png, ... generated-image-10000.png
// by a move that never replaces an existing file, so two calls at the same time take two
// names. The temporary file is removed whenever the call ends without the move. The answer
// carries no picture; the saved bytes, exactly as received, are its one produced artifact
// (kind image, named and placed by the file name).
//
// The tool keeps no state between calls; calls may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/provider.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_sdk {

class ImageGenerator final : public vok_tools::Adapter {
 public:
  // The one action's name.
  static constexpr std::string_view kAction = "image.generate";
  // The limits of a generated image.
  static constexpr std::size_t kMaxBytes = 26'214'400;
  static constexpr std::uint32_t kMaxSide = 8192;
  static constexpr std::uint64_t kMaxPixels = 32'000'000;
  static constexpr std::size_t kDecoderMemory = 67'108'864;
  // How many file names are tried before the call gives up.
  static constexpr int kNameAttempts = 10'000;

  // The turn's model provider; its generate_image makes the pictures.
  explicit ImageGenerator(vok_model::SharedProvider provider);

  // "image".
  std::string name() override;
  // image.generate.
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  // "generate an image in the project".
  std::optional<std::string> summary() override;

  const vok_model::SharedProvider& provider() const { return provider_; }

 private:
  vok_model::SharedProvider provider_;
};

}  // namespace vok_sdk
