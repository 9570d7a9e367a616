# Writes OUT, a C++ source that holds the page's files as byte arrays and lists them for page_files().
# Run as: cmake -DOUT=<file.cpp> -DFILES="<source>|<path>;..." -P embed.cmake; the content type
# follows from the source's name.
set(arrays "")
set(entries "")
set(n 0)
foreach(spec ${FILES})
  string(REPLACE "|" ";" parts "${spec}")
  list(GET parts 0 source)
  list(GET parts 1 path)
  if(source MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(source MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(source MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type is known for ${source}")
  endif()
  file(READ ${source} bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${n}[${size} + 1] = {\n    ${bytes}0};\n")
  string(APPEND entries "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(file${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Made at build time by src/service/web/embed.cmake from the page's files: do not edit.
#include \"service/web/page.hpp\"

namespace okavin::service::web {
namespace {
${arrays}
const PageFile files[] = {
${entries}};
}  // namespace

std::span<const PageFile> page_files() { return files; }

}  // namespace okavin::service::web
")
# Written only when it changed, so that an unchanged page does not rebuild the library.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
