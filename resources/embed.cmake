# Writes INPUT as the byte array vt::resources::backgroundPng into OUTPUT.
file(READ ${INPUT} _hex HEX)
file(SIZE ${INPUT} _size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUTPUT}
"// Generated from background.png; do not edit.\n#include \"BackgroundImage.h\"\n\nnamespace vt { namespace resources {\nconst unsigned char backgroundPng[] = {\n${_bytes}};\nconst int backgroundPngSize = ${_size};\n} }\n")
