# Makes the release twice, each time from a copy of the sources of its own
# (scripts/make-release), as two clones of one commit would: in directories
# of different names and depths, the second later, with another time zone and
# another umask. The copies keep the files' times, so a second run with
# nothing changed builds nothing; only the zips are made again.
# Takes SOURCE_DIR, PARTS (the files and folders of it that the release is
# made from, comma-separated), WORK_DIR, VERSION and EPOCH; the zips are
# WORK_DIR/first/round_trip-VERSION.zip and WORK_DIR/second/...
string(REPLACE "," ";" parts "${PARTS}")
list(TRANSFORM parts PREPEND ${SOURCE_DIR}/)
set(outs ${WORK_DIR}/first ${WORK_DIR}/second)
set(copies ${WORK_DIR}/first/source ${WORK_DIR}/second/somewhere/else/source)
set(zones UTC Pacific/Chatham)
set(umasks 022 077)
foreach(i IN ITEMS 0 1)
  foreach(list IN ITEMS outs copies zones umasks)
    list(GET ${list} ${i} this_${list})
  endforeach()
  file(COPY ${parts} DESTINATION ${this_copies})
  # A make of its own: the jobserver of the make that runs this is not passed down.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS TZ=${this_zones}
                          sh -c "umask ${this_umasks} && exec \"$0\" \"$@\""
                          ${this_copies}/scripts/make-release ${this_copies} ${this_outs} ${VERSION} ${EPOCH}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
