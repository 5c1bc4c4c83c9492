# cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P LumoEmbed.cmake
# Writes OUT, a C++ source whose function NAMESPACE::FUNCTION() gives the bytes
# of IN as a std::string_view. The bytes go in as a character array, not a
# string literal: no escaping rules to get wrong and no literal length limits.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
# Sixteen bytes a line keeps the generated file readable.
string(REPEAT "'\\\\x[0-9a-f][0-9a-f]'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " chars "${chars}")
set(text "// Generated from ${IN} at build time; do not edit.\n#include <string_view>\n\n")
string(APPEND text "namespace ${NAMESPACE} {\n\nnamespace {\nconstexpr char kBytes[] = {\n    ${chars}'\\0'};\n}  // namespace\n\n")
string(APPEND text "std::string_view ${FUNCTION}() {\n  return {kBytes, ${size}};\n}\n\n}  // namespace ${NAMESPACE}\n")
# Unchanged output keeps its time stamp, so nothing is rebuilt for nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
