# Writes the bytes of INPUT as a C++ initializer list ("0x3c,0x21,...") to
# OUTPUT, sixteen bytes a line, for a file built into a program:
#   cmake -DINPUT=page.html -DOUTPUT=page.inc -P embed_bytes.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
set(text "")
set(at 0)
while(at LESS length)
  string(SUBSTRING "${hex}" ${at} 32 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
  string(APPEND text "${line}\n")
  math(EXPR at "${at} + 32")
endwhile()
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
