# Writes OUT, a C++ source holding the bytes of IN as vorna::embedded::SYMBOL (see VornaEmbed.cmake).
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Line breaks every 32 bytes keep the file readable for compilers and editors.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.
#include <cstddef>

namespace vorna::embedded {

extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}_size;
const unsigned char ${SYMBOL}[] = {
${_bytes}0x00};
const std::size_t ${SYMBOL}_size = ${_size};

}  // namespace vorna::embedded
")
