# Checks of a program's output for the tests that run programs from CMake
# scripts: expect(TEXT PART WHAT) fails unless TEXT holds PART,
# expect_regex(TEXT PATTERN WHAT) unless it matches PATTERN, refuse(TEXT PART
# WHAT) when it holds PART; WHAT names the check in the failure.
# run_checked(STATUS OUT COMMAND...) runs COMMAND in DIR, fails unless it
# ends with STATUS, and sets OUT to its output and error output (CR LF as
# LF).

function(run_checked expect_status out)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${DIR}
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT "${status}" STREQUAL "${expect_status}")
    message(FATAL_ERROR "${ARGN}: status ${status}, not ${expect_status}\n${text}\n${err}")
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  set(${out} "${text}${err}" PARENT_SCOPE)
endfunction()
function(expect text part what)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: no \"${part}\" in\n${text}")
  endif()
endfunction()

function(expect_regex text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: nothing like \"${pattern}\" in\n${text}")
  endif()
endfunction()

function(refuse text part what)
  string(FIND "${text}" "${part}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${what}: \"${part}\" should not be in\n${text}")
  endif()
endfunction()
