# cmake -DPROGRAM=<file> -P NoThreadStart.cmake: fails when the program refers
# to any way of starting a thread (pthread_create, std::thread, C11 threads).
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --undefined-only ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} ${PROGRAM} OUTPUT_VARIABLE own ERROR_QUIET)
if(NOT rc1 EQUAL 0)
  message(FATAL_ERROR "nm could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "(pthread_create|_ZNSt6thread(15_M_start_thread|C[12])[A-Za-z0-9_]*|thrd_create)" found "${dynamic}\n${own}")
if(found)
  list(REMOVE_DUPLICATES found)
  message(FATAL_ERROR "${PROGRAM} can start a thread: ${found}")
endif()
message(STATUS "${PROGRAM} starts no thread")
