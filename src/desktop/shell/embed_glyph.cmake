# Turns tray_glyph.png into a C++ byte constant, so the committed file stays the one source.
# Usage: cmake -DINPUT=<tray_glyph.png> -DOUTPUT=<file.cpp> -P embed_glyph.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(row "")
foreach(i RANGE 1 16)
  string(APPEND row "0x[0-9a-f][0-9a-f],")
endforeach()
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from tray_glyph.png by embed_glyph.cmake. Do not edit.
#include \"desktop/shell/tray_glyph.h\"

namespace tavmin::desktop::shell {
namespace {
constexpr unsigned char kBytes[${size}] = {
${bytes}
};
}  // namespace

std::string_view trayGlyph() { return std::string_view(reinterpret_cast<const char*>(kBytes), sizeof kBytes); }

}  // namespace tavmin::desktop::shell
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
