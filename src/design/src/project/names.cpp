// The published and staged design file names.
#include "vok_design/project/names.hpp"

#include <vector>

#include "vok_design/encoding/encode.hpp"

namespace vok_design::project {

// Hashes the encoded list of project and document ids for the published name, and that list with
// the publication added for the second part of the staged one. A design thus keeps one published
// file, while its publications are staged under dotted names that differ in the second digest.
Result<PublicationNames> publication_names(std::string_view project_id,
                                           std::string_view document_id,
                                           std::string_view publication) {
  const std::vector<std::string> first{std::string(project_id), std::string(document_id)};
  const std::vector<std::string> second{std::string(project_id), std::string(document_id),
                                        std::string(publication)};
  const std::string first_digest = encoding::hash(VOK_TRY(encoding::encode(first)));
  const std::string second_digest = encoding::hash(VOK_TRY(encoding::encode(second)));
  return PublicationNames{.published = first_digest + ".vokdesign.json",
                          .staged = "." + first_digest + "." + second_digest + ".pending"};
}

}  // namespace vok_design::project
