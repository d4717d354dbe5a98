# Draws the test bitmap afresh and compares it with the one the program carries.
# Takes PYTHON, SOURCE_DIR and WORK_DIR.
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/res/make_ant.py ${WORK_DIR}/ant.bmp
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/ant.bmp ${SOURCE_DIR}/res/ant.bmp
                RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "res/ant.bmp is not what res/make_ant.py draws: run it again to update the file")
endif()
