// The names of a design's files in the project folder, derived from its identity so that
// every process finds the same published file and each publication its own staged one. The
// names hold only digests, never an identifier or a user's text.
//   published: hash(["<project>","<document>"]) + ".vokdesign.json"           (79 bytes)
//   staged:    "." + that digest + "." + hash(["<project>","<document>","<publication>"])
//              + ".pending"                                                   (138 bytes)
// The preimages are canonical JSON arrays of the identity texts (escaped as every design
// string is), written through the bounded buffer of encode.hpp.
#pragma once

#include <string>
#include <string_view>

#include "vok_design/error.hpp"

namespace vok_design::project {

struct PublicationNames {
  std::string published;
  std::string staged;
  friend bool operator==(const PublicationNames&, const PublicationNames&) = default;
};

Result<PublicationNames> publication_names(std::string_view project_id,
                                           std::string_view document_id,
                                           std::string_view publication);

}  // namespace vok_design::project
