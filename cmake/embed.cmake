# Turns a file into a C++ source defining `extern const std::string_view SYMBOL` in
# namespace NAMESPACE. Run as: cmake -DINPUT=.. -DOUTPUT=.. -DSYMBOL=.. -DNAMESPACE=.. -P embed.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR byte_len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nnamespace { constexpr char data_[] = {${bytes} 0}; }\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}(data_, ${byte_len});\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
