/*
 * Scans page_files() in order for an exact path match; first wins.
 */
#include "service/web/page.hpp"

namespace okavin::service::web {

const PageFile* page_file(std::string_view path) {
  for (const PageFile& f : page_files())
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace okavin::service::web
