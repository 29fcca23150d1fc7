# Turns the page files into a C++ source of byte arrays, so the binary serves its own page and
# never reads it from disk. Usage:
#   cmake -DOUT=file.cpp -DNAMES="a|b" -DFILES="x|y" -P embed.cmake
# ("|" separates, as a ";" would not survive the custom command's quoting.)
string(REPLACE "|" ";" NAMES "${NAMES}")
string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Generated at build time from libs/ui/shim; do not edit.\n#include <cstddef>\n\nnamespace ui::detail {\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the generated file readable in a debugger.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND text "extern const unsigned char ${name}[] = {\n${bytes}0};\n")
  string(APPEND text "extern const std::size_t ${name}_size = ${size};\n")
endforeach()
string(APPEND text "}  // namespace ui::detail\n")
file(WRITE ${OUT} "${text}")
