# Builds round_trip.exe a second time, from a copy of the sources in another
# directory, as if at another time (SOURCE_DATE_EPOCH is the build time that
# the compiler and linker take, where they take one). The copy keeps the
# files' times, so a build with nothing changed does nothing.
# Takes SOURCE_DIR, PARTS (the files and folders of it that the program is
# built from, comma-separated), COPY_DIR, TOOLCHAIN (the toolchain file's name) and BUILD_TYPE.
string(REPLACE "," ";" parts "${PARTS}")
list(TRANSFORM parts PREPEND ${SOURCE_DIR}/)
file(COPY ${parts} DESTINATION ${COPY_DIR})
# A tree made where the checkout was before (moved or copied), or whose
# configure did not finish, is made again.
set(made)
if(EXISTS ${COPY_DIR}/build/CMakeCache.txt)
  file(STRINGS ${COPY_DIR}/build/CMakeCache.txt made REGEX "^CMAKE_CACHEFILE_DIR:INTERNAL=")
endif()
if(NOT made STREQUAL "CMAKE_CACHEFILE_DIR:INTERNAL=${COPY_DIR}/build" OR NOT EXISTS ${COPY_DIR}/build/Makefile)
  file(REMOVE_RECURSE ${COPY_DIR}/build)
endif()
if(NOT EXISTS ${COPY_DIR}/build/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${COPY_DIR} -B ${COPY_DIR}/build
                          -DCMAKE_TOOLCHAIN_FILE=${COPY_DIR}/cmake/${TOOLCHAIN} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
                          -DBUILD_TESTING=OFF
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
# A make of its own: the jobserver of the make that runs this is not passed down.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS SOURCE_DATE_EPOCH=1
                        ${CMAKE_COMMAND} --build ${COPY_DIR}/build --target round_trip
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
