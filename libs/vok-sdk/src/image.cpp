// The image generation tool: its descriptor, the call of the provider, and saving the checked
// image under the first free generated-image name without replacing anything.
#include "vok_sdk/image.hpp"
#include "vok_tools/action_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "image/png_check.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_sdk {

namespace {

namespace fs = std::filesystem;
using vok_core::action::RiskTier;
using vok_os::IoError;
using vok_os::fs::File;
using vok_tools::ActionDescriptor;
using vok_tools::ActionOutput;
using vok_tools::AdapterError;
using vok_tools::Value;

// Turns a prompt into a PNG file in the workspace folder and reports its name, size and bytes. A
// run goes through the prompt check, the provider call and the PNG check before anything touches
// the disk, so a refused image leaves no file. Saving writes a hidden temporary file first and
// then renames it, with a guard object removing the temporary file on each early return. Failures
// come back as adapter errors: bad input, a tool that is unavailable, a failed tool or a
// file-system error.
constexpr std::string_view kImageTool = "image";
constexpr std::string_view kImageToolSummary = "generate an image in the project";
constexpr std::string_view kGenerateSummary =
    "generate one PNG image with OpenAI and save it in the project";
constexpr std::string_view kPromptRequired = "prompt is required";
constexpr std::string_view kNoImages = "the selected model does not generate images";
constexpr std::string_view kNoImageFolder = "this project has no writable folder";
constexpr std::string_view kInvalidImage = "invalid generated image: ";
constexpr std::string_view kNoFreeImageName = "could not choose an unused generated image filename";
constexpr mode_t kImageFileMode = 0644;

AdapterError image_unavailable(std::string_view detail) {
  return AdapterError::ToolUnavailable{std::string(ImageGenerator::kAction), std::string(detail)};
}

// The n-th name tried: generated-image.png, then generated-image-2.png and on.
std::string image_file_name(int n) {
  return n == 1 ? std::string("generated-image.png") : fmt::format("generated-image-{}.png", n);
}

// The written-aside file inside the project folder, removed when the call ends before it was
// moved into place.
class ImageTempFile {
 public:
  // Keeps a reference to the folder, not a copy, so the folder's File must outlive this object.
  // Make it only once the file exists under `name`, since the destructor unlinks that name.
  ImageTempFile(const File& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ImageTempFile(const ImageTempFile&) = delete;
  ImageTempFile& operator=(const ImageTempFile&) = delete;
  ~ImageTempFile() {
    if (!placed_) (void)::unlinkat(folder_.fd(), name_.c_str(), 0);  // best effort on failure
  }
  const std::string& name() const { return name_; }
  void placed() { placed_ = true; }

 private:
  const File& folder_;
  std::string name_;
  // Set once the rename has succeeded; from then on the destructor leaves the folder alone.
  bool placed_ = false;
};

// Writes the bytes aside in `folder` (created when missing), syncs them and moves them to the
// first free name; the name, or Io for a file-system failure, or Tool when every name is
// taken.
vok_tools::Result<std::string> save_image(const fs::path& folder, std::string_view bytes) {
  std::error_code ec;
  // The overload with an error code does not report a file-system failure by throwing, so it can
  // be returned like the others. A folder that already exists is no error.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AdapterError(IoError::from_errno(ec.value())));
  const File dir = VOK_TRY(File::open(folder, O_RDONLY | O_DIRECTORY));
  // The random part keeps concurrent calls from sharing a temporary file. It lies in the target
  // folder itself, so the later move is a rename within one directory.
  std::string temp_name = ".generated-image-" + vok_core::ids::random_uuid() + ".tmp";
  // O_EXCL refuses a name that already exists. The guard is made after this succeeds, so a failed
  // open never unlinks a file this call did not create.
  File file = VOK_TRY(
      vok_os::fs::open_at(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, kImageFileMode));
  ImageTempFile temp(dir, std::move(temp_name));
  VOK_TRY(file.write_all(bytes));
  // Synced and closed before the rename, so that a late write error is returned while the file
  // still has only its temporary name, and the final name never stands for data not yet flushed.
  VOK_TRY(file.sync_data());
  VOK_TRY(file.close());
  // The rename itself is the test for a free name, which leaves no gap between checking and taking
  // it. With generated-image.png and generated-image-2.png present, n = 1 and n = 2 fail with
  // already_exists and n = 3 gives generated-image-3.png. Any other error ends the search at once.
  for (int n = 1; n <= ImageGenerator::kNameAttempts; ++n) {
    std::string name = image_file_name(n);
    auto moved = vok_os::fs::rename_new(dir, temp.name(), name);
    if (moved) {
      temp.placed();
      return name;
    }
    if (moved.error().kind() != vok_os::IoErrorKind::already_exists)
      return std::unexpected(AdapterError(std::move(moved).error()));
  }
  return std::unexpected(AdapterError::Tool{std::string(kNoFreeImageName)});
}

}  // namespace

ImageGenerator::ImageGenerator(vok_model::SharedProvider provider)
    : provider_(std::move(provider)) {}

std::string ImageGenerator::name() {
  return std::string(kImageTool);
}

// The descriptions, made once (action_list).
static std::vector<ActionDescriptor> image_descriptions() {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  // A prompt of spaces meets `minLength` 1 but is still refused in `run`, which trims before
  // testing for emptiness.
  schema["properties"] = Value{{"prompt", Value{{"type", "string"}, {"minLength", 1}}}};
  schema["required"] = Value::array({"prompt"});
  return {ActionDescriptor::create(std::string(ImageGenerator::kAction),
                                   std::string(kGenerateSummary), RiskTier::Mutate)
              .with_input_schema(std::move(schema))};
}

std::vector<ActionDescriptor> ImageGenerator::actions() {
  return *action_list();
}

vok_tools::ActionList ImageGenerator::action_list() {
  return vok_tools::made_once([] { return image_descriptions(); });
}

// A missing, non-string or blank prompt, or input that is not an object, leaves the view empty and
// ends in the same bad-input error. The view points into `input`, which therefore has to stay
// unchanged until the provider has been called.
vok_tools::Result<ActionOutput> ImageGenerator::run(std::string_view action, Value input,
                                                    const vok_tools::RunCtx& ctx,
                                                    const vok_os::sync::CancelToken& cancel) {
  if (action != kAction) return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  std::string_view prompt;
  if (input.is_object()) {
    const auto it = input.find("prompt");
    if (it != input.end() && it->is_string())
      prompt = vok_core::text::trim_white_space(it->get_ref<const std::string&>());
  }
  if (prompt.empty()) return std::unexpected(AdapterError::bad_input(action, kPromptRequired));

  auto answer = provider_->generate_image(prompt, cancel);
  if (!answer) return std::unexpected(AdapterError::Tool{answer.error().message()});
  // Two layers are told apart: an error in the outer result is a failed call, while a success
  // holding no image means the model makes none and is reported as unavailable.
  if (!answer->has_value()) return std::unexpected(image_unavailable(kNoImages));
  // Refers into `answer`, which must live until the bytes have been saved and put in the artifact.
  const vok_model::GeneratedImage& image = **answer;
  const auto size = detail::check_png(image.media_type, image.data);
  if (!size)
    return std::unexpected(AdapterError::Tool{fmt::format("{}{}", kInvalidImage, size.error())});
  if (!ctx.workspace) return std::unexpected(image_unavailable(kNoImageFolder));

  std::string name = VOK_TRY(save_image(*ctx.workspace, image.data));
  Value output = Value::object();
  // The bare file name, relative to the workspace folder, and the same name the artifact carries.
  output["path"] = name;
  output["width"] = size->width;
  output["height"] = size->height;
  auto artifact =
      vok_tools::ProducedArtifact::bytes(vok_tools::ArtifactKind::Fixed::Image, name, image.data)
          .at(name);
  return ActionOutput(std::move(output)).with_artifact(std::move(artifact));
}

std::optional<std::string> ImageGenerator::summary() {
  return std::string(kImageToolSummary);
}

}  // namespace vok_sdk
