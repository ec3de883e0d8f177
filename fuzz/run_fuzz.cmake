# A bounded fuzzing run: SECONDS seconds from a fresh copy of SEEDS in WORK,
# so that the inputs libFuzzer adds stay in the build tree. Crash inputs are
# written to WORK/artifacts.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/artifacts")
file(COPY "${SEEDS}/" DESTINATION "${WORK}/corpus")
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -rss_limit_mb=2048 -dict=${DICT}
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xml_fuzz found a failing input (${rc}); see ${WORK}/artifacts")
endif()
