# Writes OUTPUT, a C++ file holding the bytes of INPUT as `const std::string_view SYMBOL`.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR nbytes "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" body "${body}")
file(WRITE ${OUTPUT} "#include <string_view>\nstatic const char ${SYMBOL}_bytes[${nbytes} + 1] = {\n${body}0};\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}{${SYMBOL}_bytes, ${nbytes}};\n")
