# cmake -DINPUT=<pem bundle> -DOUTPUT=<cpp file> -P embed_roots.cmake
# Writes the bundle's bytes as the array behind builtin_root_certificates().
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 32 bytes keeps the file readable for tools.
string(REPEAT "0x..," 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT} when the program was built.
#include \"support/root_certificates.hpp\"

namespace kavel {

namespace {

const unsigned char bundle[${size}] = {
${bytes}
};

} // namespace

std::string_view builtin_root_certificates()
{
    return { reinterpret_cast<const char*>(bundle), sizeof bundle };
}

} // namespace kavel
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
