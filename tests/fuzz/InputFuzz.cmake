# Fuzz targets for the parsers of outside input on the updater's side: the
# S-record loaders, the receiver's version reply and the ZT9300_COMPORTS list.
# Included by this folder's CMakeLists.txt once clang and libFuzzer are known
# to be there; built with its flags and run briefly by CTest like the others.
set(zt_input_fuzz_includes -I${zt_src}/bootwriter -I${zt_src}/updater -I${zt_src}/platform/comm)
set(zt_input_fuzz_qt_includes)
foreach(qt_target Qt6::Core Qt6::Platform)
  if(TARGET ${qt_target})
    get_target_property(dirs ${qt_target} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      list(TRANSFORM dirs PREPEND -I)
      list(APPEND zt_input_fuzz_qt_includes ${dirs})
    endif()
  endif()
endforeach()

# zt_input_fuzz_target(name SOURCES ... [DEPENDS headers...] [QT] [CORPUS dir]
# [DICT file] [OPTIONS ...]): QT builds against Qt Core (position-independent,
# as Qt asks) and links it. CORPUS: committed seeds, read only. DICT: the words
# the parser looks for. OPTIONS: fuzzer options and RUNS n for its CTest run.
function(zt_input_fuzz_target name)
  cmake_parse_arguments(ARG "QT" "CORPUS;DICT" "SOURCES;DEPENDS;OPTIONS" ${ARGN})
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(qt_flags)
  if(ARG_QT)
    set(qt_flags -fPIC ${zt_input_fuzz_qt_includes} $<TARGET_LINKER_FILE:Qt6::Core>)
  endif()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${ZT_CLANGXX} ${zt_fuzz_flags} ${zt_input_fuzz_includes} ${ARG_SOURCES} ${qt_flags} -o ${bin}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS} ${zt_fuzz_check}
    COMMENT "Building the fuzz target ${name} with clang"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${bin})
  set(options ${ARG_OPTIONS})
  if(ARG_CORPUS)
    list(APPEND options SEEDS ${ARG_CORPUS})
  endif()
  if(ARG_DICT)
    list(APPEND options -dict=${ARG_DICT})
  endif()
  zt_fuzz_test(${name} ${bin} ${options})
endfunction()

zt_input_fuzz_target(zt_fuzz_srecord
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SRecordFuzz.cpp ${zt_src}/bootwriter/SRecordLoad.cpp
          ${zt_src}/bootwriter/BootStrings.cpp
  DEPENDS ${zt_src}/bootwriter/SRecordLoad.h ${zt_src}/bootwriter/MemoryStream.h ${zt_src}/bootwriter/BootStrings.h)
# Qt's string searches are not instrumented: without seed replies and the
# words it looks for, the fuzzer never reached the VER-C and VER-P parsing.
# Inputs twice the longest line held, so that a line can run past its bound
# and the next one follow it (the default of 4,096 bytes never got there).
# Grown from the seed that does, most inputs are that long: 2,000 of them take
# the time that 20,000 short ones did.
zt_input_fuzz_target(zt_fuzz_version_reply QT
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/VersionReplyFuzz.cpp ${zt_src}/updater/VersionParse.cpp
  DEPENDS ${zt_src}/updater/VersionParse.h
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/version_reply
  DICT ${CMAKE_CURRENT_SOURCE_DIR}/version_reply.dict
  OPTIONS -max_len=8192 RUNS 2000)
zt_input_fuzz_target(zt_fuzz_comports
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ComPortsFuzz.cpp ${zt_src}/platform/comm/PortMap.cpp
  DEPENDS ${zt_src}/platform/comm/PortMap.h)
