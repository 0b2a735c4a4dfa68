// The one rule for paths that must stay inside a folder: a relative path given as text (by a
// model, a page, a request) is read as plain names below its folder, and a resolved path is
// below a folder when its leading components are the folder's. Every place that confines a
// path to a folder (contained opens, the project's files, skill folders, the page's assets)
// asks these functions instead of splitting paths on its own, so "..", an absolute path and a
// NUL byte are refused the same way everywhere. A project process's folder is the one path
// resolved whole, ".." included, and judged by where it lands (`is_below`).
//
// All pure: nothing here touches the file system except `reach`, which resolves links.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vok_os::fs {

// What one "/"-separated piece of a relative path is.
enum class Piece : std::uint8_t {
  name,    // a plain name: not empty, not "." or "..", no NUL byte
  here,    // empty or ".": the folder the piece is in
  parent,  // "..": it would leave the folder
  nul,     // it holds a NUL byte, where the system would end the path early
};
Piece piece_of(std::string_view piece);

// Whether `name` is one plain file name: not empty, not "." or "..", and holding neither
// "/" nor a NUL byte.
bool plain_name(std::string_view name);

// How the empty and "." pieces of a relative path are taken.
enum class HerePieces : bool { skipped, refused };

// Why a path given as text does not stay below its folder.
enum class Leaves : std::uint8_t {
  absolute,  // it begins with "/"
  parent,    // a ".." piece
  nul,       // a NUL byte
  here,      // an empty or "." piece, where those are refused (or the empty path)
};

// The plain names of the relative path `path`, in order. The path is refused when it is
// absolute, has a ".." piece or holds a NUL byte; empty and "." pieces are skipped, or, with
// HerePieces::refused, refuse it (and so does the empty path). "" is no names when skipped.
// The views point into `path`.
std::expected<std::vector<std::string_view>, Leaves> contained_names(
    std::string_view path, HerePieces here = HerePieces::skipped);

// The names of `path` below `root`, comparing whole components by their bytes: none when
// `path` is neither `root` nor below it. Neither path is resolved (pass canonical paths where
// links matter); repeated "/" and "." components are dropped on both sides, a leading "/" is
// a component of its own, and ".." components are kept as names (check them with
// `piece_of` or `plain_name` before use).
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);
// Whether `path` is `root` or lies below it, as `names_below` compares them.
bool is_below(const std::filesystem::path& root, const std::filesystem::path& path);

// Where the plain `names` lead from the canonical folder `root`: the canonical path of their
// longest leading part that resolves (links followed), and the names after it, which do not.
// None when not even `root` resolves. The caller decides whether `resolved` is still below
// `root` (`is_below`) and what missing names mean.
struct Reach {
  std::filesystem::path resolved;
  std::vector<std::string> missing;
};
std::optional<Reach> reach(const std::filesystem::path& root,
                           std::span<const std::string_view> names);

// The names below the folder `root` that the relative path text `path` really leads to: its
// plain names (`contained_names`, empty and "." pieces skipped) walked from the canonical
// root with `reach`, every link on the way followed, then the names that do not exist yet.
// None when the text is refused, the root does not resolve or the path leads outside the
// root. A judgement of where a path lands asks this, not the text: a link inside the folder
// can make "notes/x" land in ".git/x".
std::optional<std::vector<std::string>> reached_below(const std::filesystem::path& root,
                                                      std::string_view path);

}  // namespace vok_os::fs
