// The confinement rule of paths below a folder: pieces of relative text, components of
// resolved paths, and the walk up to the part of a path that exists.
#include "vok_os/fs/contained_path.hpp"

#include <algorithm>

#include "fs/path_components.hpp"
#include "vok_os/dirs.hpp"

namespace vok_os::fs {

Piece piece_of(std::string_view piece) {
  if (piece.empty() || piece == ".") return Piece::here;
  if (piece == "..") return Piece::parent;
  if (piece.find('\0') != std::string_view::npos) return Piece::nul;
  return Piece::name;
}

bool plain_name(std::string_view name) {
  return piece_of(name) == Piece::name && name.find('/') == std::string_view::npos;
}

std::expected<std::vector<std::string_view>, Leaves> contained_names(std::string_view path,
                                                                     HerePieces here) {
  if (path.starts_with('/')) return std::unexpected(Leaves::absolute);
  std::vector<std::string_view> names;
  bool refused_here = false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(at, end - at);
    switch (piece_of(piece)) {
      case Piece::name:
        names.push_back(piece);
        break;
      case Piece::here:
        refused_here = refused_here || here == HerePieces::refused;
        break;
      case Piece::parent:
        return std::unexpected(Leaves::parent);
      case Piece::nul:
        return std::unexpected(Leaves::nul);
    }
    at = end + 1;
  }
  // A ".." or NUL anywhere outranks an empty piece: the path is refused for what it would do.
  if (refused_here) return std::unexpected(Leaves::here);
  return names;
}

std::optional<std::vector<std::string>> names_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  const auto parts = [](const std::filesystem::path& p) {
    auto all = detail::components(p.native());
    std::erase_if(all,
                  [](const detail::Component& c) { return c.kind == detail::Component::current; });
    return all;
  };
  const auto root_parts = parts(root);
  const auto path_parts = parts(path);
  if (path_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
    return std::nullopt;
  std::vector<std::string> names;
  names.reserve(path_parts.size() - root_parts.size());
  for (auto it = path_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size());
       it != path_parts.end(); ++it)
    names.emplace_back(it->name);
  return names;
}

bool is_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  return names_below(root, path).has_value();
}

std::optional<Reach> reach(const std::filesystem::path& root,
                           std::span<const std::string_view> names) {
  auto resolved = dirs::canonicalize(root);
  if (!resolved) return std::nullopt;
  // Forwards from the root, one name at a time from the part resolved so far: a part that
  // resolves has a resolving parent, so the first name that fails ends the walk, and each
  // step costs one resolution of a path no longer than the answer.
  Reach out{.resolved = std::move(*resolved), .missing = {}};
  std::size_t i = 0;
  for (; i < names.size(); ++i) {
    auto next = dirs::canonicalize(out.resolved / std::string(names[i]));
    if (!next) break;
    out.resolved = std::move(*next);
  }
  for (; i < names.size(); ++i) out.missing.emplace_back(names[i]);
  return out;
}

std::optional<std::vector<std::string>> reached_below(const std::filesystem::path& root,
                                                      std::string_view path) {
  const auto names = contained_names(path);
  if (!names) return std::nullopt;
  auto canonical = dirs::canonicalize(root);
  if (!canonical) return std::nullopt;
  auto reached = reach(*canonical, *names);
  if (!reached) return std::nullopt;
  auto below = names_below(*canonical, reached->resolved);
  if (!below) return std::nullopt;
  for (auto& name : reached->missing) below->push_back(std::move(name));
  return below;
}

}  // namespace vok_os::fs
