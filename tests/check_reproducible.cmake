# Compares round_trip.exe with the one built again elsewhere (build_elsewhere.cmake)
# byte for byte: a path or a time stamp in the exe makes the two differ.
# Takes FIRST and SECOND, the two exes.
file(READ ${FIRST} first HEX)
file(READ ${SECOND} second HEX)
if(NOT first STREQUAL second)
  # Where they part, in 16-byte rows.
  set(offset 0)
  string(SUBSTRING "${first}" 0 32 a)
  string(SUBSTRING "${second}" 0 32 b)
  while(a STREQUAL b)
    math(EXPR offset "${offset} + 32")
    string(SUBSTRING "${first}" ${offset} 32 a)
    string(SUBSTRING "${second}" ${offset} 32 b)
  endwhile()
  math(EXPR row "${offset} / 2" OUTPUT_FORMAT HEXADECIMAL)
  message(FATAL_ERROR "${SECOND} differs from ${FIRST} in the 16 bytes from offset ${row}:\n  ${a}\n  ${b}")
endif()
