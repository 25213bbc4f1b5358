# cmake -DFUZZER=... -DSEED=... -DRUN=folder -P ScratchFolderGone.cmake
# Runs the image-writing fuzzer on one seed with a malloc limit below the
# board's flash, so that libFuzzer ends it with _Exit, past every atexit
# handler, and expects its scratch folder (made in its TMPDIR) gone soon after.
file(REMOVE_RECURSE ${RUN})
file(MAKE_DIRECTORY ${RUN}/tmp ${RUN}/work)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${RUN}/tmp ${FUZZER} -malloc_limit_mb=1 ${SEED}
                WORKING_DIRECTORY ${RUN}/work RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(FIND "${out}" "out-of-memory (malloc(" at)
if(rc EQUAL 0 OR at LESS 0)
  message(FATAL_ERROR "the fuzzer did not stop at its malloc limit (exit ${rc}):\n${out}")
endif()
# The folder goes once the fuzzer has gone, not at once: wait up to 10 s.
foreach(i RANGE 40)
  file(GLOB left ${RUN}/tmp/*)
  if(NOT left)
    break()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 0.25)
endforeach()
if(left)
  message(FATAL_ERROR "scratch folder left behind: ${left}")
endif()
file(REMOVE_RECURSE ${RUN})
