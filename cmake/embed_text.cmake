# Writes OUTPUT: a C++ file whose function qv::NAME() returns the bytes of INPUT unchanged.
# Run with cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace qv {\n\n"
  "namespace {\n"
  "const unsigned char kBytes[] = {\n${bytes}};\n"
  "}  // namespace\n\n"
  "std::string_view ${NAME}() {\n"
  "    return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};\n"
  "}\n\n"
  "}  // namespace qv\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
