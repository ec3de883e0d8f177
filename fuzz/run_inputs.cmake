# Runs FUZZER once over every file in the directories of INPUTS (no fuzzing).
# The file list is taken when the test runs, so newly kept inputs count
# without reconfiguring.
set(files)
foreach(dir IN LISTS INPUTS)
  file(GLOB found LIST_DIRECTORIES false "${dir}/*")
  list(APPEND files ${found})
endforeach()
list(FILTER files EXCLUDE REGEX "/README[^/]*$")
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no inputs found in ${INPUTS}")
endif()
list(SORT files)
execute_process(COMMAND ${FUZZER} ${files} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}) on one of ${count} inputs")
endif()
message(STATUS "${FUZZER} ran ${count} inputs")
