# Turns contracts/contracts.schema.json into a C++ byte constant, so the file stays the one source
# and every program that links the wire module carries the same bytes.
# Usage: cmake -DINPUT=<schema.json> -DOUTPUT=<file.cpp> -P embed_schema.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Keep the generated lines short (CMake's regular expressions have no counted repeats).
set(row "")
foreach(i RANGE 1 20)
  string(APPEND row "0x[0-9a-f][0-9a-f],")
endforeach()
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from contracts/contracts.schema.json by embed_schema.cmake. Do not edit.
#include \"wire/contracts_schema.h\"

namespace tavmin::wire {
namespace {
constexpr unsigned char kBytes[${size} + 1] = {
${bytes}
0x00};
}  // namespace

std::string_view ContractsSchema() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});
}

}  // namespace tavmin::wire
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
