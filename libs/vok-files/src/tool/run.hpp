// The actions of the files tool that live in sources of their own.
#pragma once

#include <filesystem>

#include "vok_tools/adapter.hpp"

namespace vok_files::tool::detail {

// files.search: text in files and names of files and folders, through descriptors.
vok_tools::Result<vok_tools::ActionOutput> search(const std::filesystem::path& root,
                                                  const vok_tools::Value& input,
                                                  const vok_os::sync::CancelToken& cancel);

}  // namespace vok_files::tool::detail
