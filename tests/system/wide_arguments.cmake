# pbx_host.exe and pbx_simulator.exe under Wine with paths and names that
# hold Croatian letters (RUN: the emulator, "|"-separated; DIR: a scratch
# folder).
string(REPLACE "|" ";" run "${RUN}")
include(${CMAKE_CURRENT_LIST_DIR}/../expect_text.cmake)
set(folder "${DIR}/Hotel Čakovec")
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${folder})

function(tool expect_status out)
  run_checked(${expect_status} text ${run} ${ARGN})
  set(${out} "${text}" PARENT_SCOPE)
endfunction()


# The front desk's names reach the database and come back whole, and the
# database lies in the Croatian folder.
tool(0 ignored ${HOST} --db "${folder}/hotel.db" create)
tool(0 ignored ${HOST} --db "${folder}/hotel.db" check-in 101 Šime Đurić hrvatski)
if(NOT EXISTS "${folder}/hotel.db")
  message(FATAL_ERROR "pbx_host.exe did not create ${folder}/hotel.db")
endif()
tool(0 report ${HOST} --db "${folder}/hotel.db" report)
expect("${report}" "Šime Đurić" "pbx_host.exe report")

# A scenario read from the Croatian folder.
file(COPY ${SCENARIOS}/hotel_day.scn DESTINATION ${folder})
tool(0 ignored ${SIMULATOR} --check --scenario "${folder}/hotel_day.scn")

# No pseudo-terminal on Windows: not offered, and refused with the way to go.
tool(0 help ${SIMULATOR} --help)
refuse("${help}" "--pty" "pbx_simulator.exe --help")
expect("${help}" "--serial COMn" "pbx_simulator.exe --help")
tool(2 pty ${SIMULATOR} --pty)
expect("${pty}" "null-modem" "pbx_simulator.exe --pty")
file(REMOVE_RECURSE ${DIR})
