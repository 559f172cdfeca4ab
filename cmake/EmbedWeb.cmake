# Writes a C++ source holding files as byte arrays, with a lookup function over them:
#   cmake -DOUT=<file.cpp> -DDIR=<folder> -DFILES=<a.html,b.js,...>
#         -DHEADER=<server/web_assets.hpp> -DNAMESPACE=<orbivane::server>
#         -DTYPE=<WebAsset> -DFUNCTION=<FindWebAsset> [-DDEFAULT_SERVER=<url>] -P EmbedWeb.cmake
# With DEFAULT_SERVER, "@ORBIVANE_DEFAULT_SERVER@" in .html and .js files becomes it.
# The header declares struct TYPE {path, content_type, body} and the function.
# index.html is served as "/", every other file as "/<name>".
string(REPLACE "," ";" files "${FILES}")
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  if(DEFINED DEFAULT_SERVER AND name MATCHES "\\.(html|js)$")
    # The one default server address, also in the page (the login mask's placeholder).
    file(READ "${DIR}/${name}" content)
    string(REPLACE "@ORBIVANE_DEFAULT_SERVER@" "${DEFAULT_SERVER}" content "${content}")
    string(HEX "${content}" hex)
  else()
    file(READ "${DIR}/${name}" hex HEX)
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  else()
    message(FATAL_ERROR "no content type known for ${name}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  # A trailing 0 keeps empty files legal; it is not part of the body.
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "      {\"${path}\", \"${type}\", body(kFile${i}, sizeof kFile${i} - 1)},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from ${DIR} by cmake/EmbedWeb.cmake; edit those files instead.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {

${arrays}
std::string_view body(const unsigned char* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

const ${TYPE}* ${FUNCTION}(std::string_view path) {
  static const ${TYPE} kAssets[] = {
${entries}  };
  for (const ${TYPE}& a : kAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace ${NAMESPACE}
")
# Rewritten only when it changed, so that an unchanged page compiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
