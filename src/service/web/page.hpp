#pragma once
// The browser page that GET / serves, with its style sheet and script: compiled into the program, so
// that nothing is read from disk at run time and the page asks no other host for anything.
#include <span>
#include <string_view>

namespace okavin::service::web {

struct PageFile {
  std::string_view path;          // "/", "/okavin.css", "/okavin.js"
  std::string_view content_type;
  std::string_view body;
};

// Every file of the page, the page itself first (made at build time from page.html, page.css, page.js).
std::span<const PageFile> page_files();
// The file served at `path`, or null.
const PageFile* page_file(std::string_view path);

// What the page may load and ask: its own script and style sheet and this service's API, nothing
// inline and nothing from elsewhere; no other site may frame it (its buttons switch relays).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace okavin::service::web
