# Writes a C++ source that holds the page files as byte arrays.
# cmake -DOUT=file.cpp -DFILES="name=path;name=path" -P embed.cmake
set(entries "")
set(arrays "")
set(i 0)
foreach(pair IN LISTS FILES)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${pair}" ${start} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "page file missing: ${path} (run ./dev install for the npm packages)")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${i}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", std::string(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from ui/ and the npm packages at build time; do not edit.
#include <map>
#include <string>
#include <string_view>

namespace agent {
namespace {
${arrays}
}  // namespace

const std::map<std::string, std::string, std::less<>>& embeddedFiles() {
  static const std::map<std::string, std::string, std::less<>> files = {
${entries}  };
  return files;
}

}  // namespace agent
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
