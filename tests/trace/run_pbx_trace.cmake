# The program as a user runs it, on the day that trace_tests kept in DIR:
# events, filters, the summary over two days with a damaged one, the picture.
# RUN: the emulator ("|"-separated) for the Windows build; RSVG, PYTHON and
# CHECK_PNG: the renderer and the check that the PNG is drawn (Linux).
string(REPLACE "|" ";" run "${RUN}")
include(${CMAKE_CURRENT_LIST_DIR}/../expect_text.cmake)
set(day 20090305-TRACEDAY-1.trace)
set(damaged 20090306-TRACEDAY-1.trace)

function(pbx_trace expect_status out)
  run_checked(${expect_status} text ${run} ${TRACE} ${ARGN})
  set(${out} "${text}" PARENT_SCOPE)
endfunction()


pbx_trace(0 events ${day})
expect("${events}" "=== ${day} (2009-03-05)" "events")
expect("${events}" "RX callInfo #10 exten=101 dst=0981 billsec=65 price=1.50" "events")
expect("${events}" "!! TX ack #25 NEGATIVE 255:Unsupported command: the driver refused RX xyz #25 note=Šime" "events in UTF-8")

pbx_trace(0 problems --problems --from 09:00 --to 09:10 ${day})
refuse("${problems}" "positive" "--problems")
expect("${problems}" "!! RX ack #1 NEGATIVE 7:busy" "--problems")

pbx_trace(0 ext --exten 102 ${day})
expect("${ext}" "TX checkOut #1 exten=102" "--exten")
refuse("${ext}" "exten=101" "--exten")

pbx_trace(0 summary --summary ${day} ${damaged})
expect_regex("${summary}" "TX setAlarm +1   0 / 0 / 1\n" "summary: the silent wake-up call")
expect_regex("${summary}" "\n  101 +3 +195 +4\\.50 +2\n" "summary: calls of 101, two of them repeats")
expect_regex("${summary}" "\n  day 1 09:07:25 to 09:08:25  1 min 00 s\n" "summary: the outage")
expect("${summary}" "damaged line" "summary of the damaged day")

pbx_trace(0 damage --problems ${damaged})
expect("${damage}" "bad hex pair \"7G\"" "damaged")
expect("${damage}" "line 2: line without a time: skipped: garbage without a time" "damaged")
expect("${damage}" "cut before its hex dump" "damaged")

# A folder's files named by a wildcard, which the program expands itself
# (Windows' shells leave that to it), and a name with a letter that only some
# code pages hold: the arguments are read as UTF-16 on Windows.
set(croatian 20090305-Čakovec-1.trace)
file(REMOVE ${DIR}/${croatian})
file(COPY_FILE ${DIR}/${day} ${DIR}/${croatian})
pbx_trace(0 named ${croatian})
expect("${named}" "=== ${croatian} (2009-03-05)" "a Croatian file name")
expect("${named}" "RX callInfo #10 exten=101 dst=0981 billsec=65 price=1.50" "a Croatian file name")
pbx_trace(0 wild --problems "2009030?-*-1.trace")
expect("${wild}" "=== ${croatian} (2009-03-05)" "a wildcard")
expect("${wild}" "=== ${day} (2009-03-05)" "a wildcard")
expect("${wild}" "=== ${damaged} (2009-03-06)" "a wildcard")
pbx_trace(0 bracket --problems "2009030[5-6]-TRACEDAY-1.trace")
expect("${bracket}" "=== ${day} (2009-03-05)" "a wildcard with a class")
expect("${bracket}" "=== ${damaged} (2009-03-06)" "a wildcard with a class")
refuse("${bracket}" "${croatian}" "a wildcard with a class")
pbx_trace(1 nomatch "1999*.trace")
expect("${nomatch}" "cannot open 1999*.trace" "a wildcard that matches nothing")
file(REMOVE ${DIR}/${croatian})

pbx_trace(2 usage --from 9h ${day})
expect("${usage}" "--from 9h: not a time" "usage")
pbx_trace(1 missing no-such-file.trace)
expect("${missing}" "cannot open no-such-file.trace" "missing file")

file(REMOVE ${DIR}/trace_day.svg ${DIR}/trace_day.png)
pbx_trace(0 none --svg trace_day.svg ${day})
if(NOT EXISTS ${DIR}/trace_day.svg)
  message(FATAL_ERROR "--svg wrote no file")
endif()
if(RSVG)
  execute_process(COMMAND ${RSVG} -o ${DIR}/trace_day.png ${DIR}/trace_day.svg RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "rsvg-convert: ${status} ${err}")
  endif()
  execute_process(COMMAND ${PYTHON} ${CHECK_PNG} ${DIR}/trace_day.png RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${out}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the PNG: ${out} ${err}")
  endif()
endif()
