// Skill packages: the naming and path rules, the checks a package passes before it is
// registered, previewed, hashed or installed, its content digest, and the JSON forms of the
// package, its skills, the install receipt and the listing view.
#include "vok_runtime/skill_package.hpp"

#include <unordered_set>

#include "vok_core/ids.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_runtime/skills/front_matter.hpp"
#include "vok_runtime/skills/package_records.hpp"

namespace vok_runtime::skills::packages {

namespace json = vok_core::json;

namespace {

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxPathBytes = 256;
constexpr std::size_t kMaxSegments = 8;
constexpr std::size_t kMaxFileBytes = 65536;
constexpr std::size_t kMaxPackageBytes = 1048576;
constexpr std::size_t kMaxPackageFiles = 64;
constexpr std::size_t kMaxSkills = 32;
constexpr std::size_t kMaxDescriptionBytes = 1024;

bool within(std::string_view s, std::size_t low, std::size_t high) {
  return s.size() >= low && s.size() <= high;
}

bool valid_id(std::string_view id) {
  if (!within(id, 1, kMaxIdBytes)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = id.find('.', start);
    if (!name(id.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Tab, line feed, carriage return, and characters of U+0020 and above but U+007F to U+009F;
// a byte sequence that is not UTF-8 is no character and refuses the text too.
bool plain_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const vok_core::text::Decoded d = vok_core::text::decode_at(text, i);
    if (!d.valid) return false;
    const char32_t c = d.value;
    if (c < 0x20 ? (c != U'\t' && c != U'\n' && c != U'\r') : (c >= 0x7F && c <= 0x9F))
      return false;
    i += d.length;
  }
  return true;
}

bool segment_ok(std::string_view segment) {
  return !segment.empty() && segment.front() != '.' && segment.back() != '.' &&
         segment.back() != ' ';
}

// The SKILL.md front matter names the skill and carries a description that is not blank.
bool described(std::string_view skill_name, std::string_view skill_md) {
  const FrontMatter front = split_front_matter(skill_md).front_matter;
  const auto named = front.find("name");
  const auto description = front.find("description");
  return named != front.end() && named->second == skill_name && description != front.end() &&
         !vok_core::text::trim_white_space(description->second).empty() &&
         description->second.size() <= kMaxDescriptionBytes;
}

// Whether some path of `files` lies inside another path of it taken as a folder. Paths that
// begin with P + "/" sort together, at or after the position of P + "/", so each path needs
// one look-up.
bool file_is_folder(const std::map<std::string, std::string>& files) {
  std::string folder;
  for (const auto& [path, text] : files) {
    folder.assign(path).push_back('/');
    const auto next = files.lower_bound(folder);
    if (next != files.end() && next->first.starts_with(folder)) return true;
  }
  return false;
}

}  // namespace

bool name(std::string_view text) {
  if (!within(text, 1, kMaxNameBytes) || text.front() == '-' || text.back() == '-') return false;
  if (text.find("--") != std::string_view::npos) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool relative(std::string_view path) {
  if (!within(path, 1, kMaxPathBytes) || !vok_core::text::valid_utf8(path)) return false;
  if (path.find_first_of(":\\") != std::string_view::npos) return false;
  std::size_t segments = 0;
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    const std::size_t slash = path.find('/', start);
    last = path.substr(start, slash - start);
    if (++segments > kMaxSegments || !segment_ok(last)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = last.substr(dot + 1);
  return extension == "md" || extension == "txt" || extension == "csv" || extension == "json";
}

AgentError invalid(std::string message) {
  return AgentError::plugin(std::move(message));
}

Status SkillPackage::validate() const {
  if (!valid_id(id)) return std::unexpected(invalid("Invalid skill package id"));
  if (!within(name, 1, 256) || summary.size() > 1024 || !within(publisher, 1, 256) ||
      !within(version, 1, 128) || skills.empty() || skills.size() > kMaxSkills)
    return std::unexpected(invalid("Invalid skill package metadata"));

  std::unordered_set<std::string_view> names;
  std::size_t total_bytes = 0;
  std::size_t total_files = 0;
  for (const PackagedSkill& skill : skills) {
    if (!packages::name(skill.name) || !names.insert(skill.name).second)
      return std::unexpected(invalid("Invalid or duplicate packaged skill name"));
    const auto doc = skill.files.find("SKILL.md");
    if (doc == skill.files.end())
      return std::unexpected(invalid("A packaged skill needs SKILL.md"));
    if (doc->second.size() > kMaxFileBytes)
      return std::unexpected(invalid("SKILL.md is too large"));
    if (!described(skill.name, doc->second))
      return std::unexpected(invalid("Invalid SKILL.md name or description"));
    if (file_is_folder(skill.files))
      return std::unexpected(invalid("A skill package file cannot also be a directory"));
    for (const auto& [path, text] : skill.files) {
      total_bytes += text.size();
      if (!relative(path) || text.size() > kMaxFileBytes || !plain_text(text) ||
          total_bytes > kMaxPackageBytes || ++total_files > kMaxPackageFiles)
        return std::unexpected(invalid("Skill package path, file or size is unsupported"));
    }
  }
  return {};
}

Result<std::string> SkillPackage::digest() const {
  VOK_TRY(validate());
  const std::string text = VOK_TRY(json::to_text(*this));
  return vok_core::ArtifactId::of_bytes(text).str();
}

namespace {

constexpr auto kReceipt = json::record<Receipt>(
    "struct Receipt", json::field("schema_version", &Receipt::schema_version),
    json::field("package", &Receipt::package), json::field("digest", &Receipt::digest),
    json::field("active", &Receipt::active));

}  // namespace

VOK_JSON_CODEC_FROM(PackagedSkill, records::kPackagedSkill)
VOK_JSON_CODEC_FROM(SkillPackage, records::kSkillPackage)
VOK_JSON_CODEC_FROM(Receipt, kReceipt)
VOK_JSON_CODEC_FROM(PackageView, records::kPackageView)

}  // namespace vok_runtime::skills::packages
