# Embeds page/launcher.html into a target as the body of
# ostmere::launcher_page_html(). The generated source is rebuilt whenever the
# page changes.
#
# The same file, run with `cmake -P`, writes that source: PAGE names the HTML
# file, OUTPUT the .cpp to write.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${PAGE}" page_hex HEX)
  string(LENGTH "${page_hex}" hex_length)
  math(EXPR page_length "${hex_length} / 2")
  # Sixteen bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," page_bytes "${page_hex}")
  string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){16})" "\\1\n    " page_bytes "${page_bytes}")
  file(WRITE "${OUTPUT}.tmp"
"// Generated from page/launcher.html by cmake/EmbedPage.cmake; do not edit.
#include \"shell/launcher_page.h\"

namespace ostmere {
namespace {
constexpr char page[${page_length} + 1] = {
    ${page_bytes}'\\0'};
}  // namespace

std::string_view launcher_page_html() {
    return std::string_view(page, ${page_length});
}

}  // namespace ostmere
")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(OSTMERE_EMBED_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(ostmere_embed_page target)
  set(page ${CMAKE_SOURCE_DIR}/page/launcher.html)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/launcher_page.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DOUTPUT=${output} -P ${OSTMERE_EMBED_PAGE_SCRIPT}
    DEPENDS ${page} ${OSTMERE_EMBED_PAGE_SCRIPT}
    COMMENT "Embedding page/launcher.html"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
