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
# [DICT file]): QT builds against Qt Core (position-independent, as Qt asks)
# and links it. CORPUS: committed seeds, read only; what the run finds goes to
# a folder in the build tree. DICT: the words the parser looks for.
function(zt_input_fuzz_target name)
  cmake_parse_arguments(ARG "QT" "CORPUS;DICT" "SOURCES;DEPENDS" ${ARGN})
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
  set(corpus)
  if(ARG_CORPUS)
    file(MAKE_DIRECTORY ${bin}_corpus)
    set(corpus ${bin}_corpus ${ARG_CORPUS})
  endif()
  if(ARG_DICT)
    list(APPEND corpus -dict=${ARG_DICT})
  endif()
  add_test(NAME ${name} COMMAND ${bin} -runs=20000 -max_total_time=30 -rss_limit_mb=1024 ${corpus})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

zt_input_fuzz_target(zt_fuzz_srecord
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SRecordFuzz.cpp ${zt_src}/bootwriter/SRecordLoad.cpp
          ${zt_src}/bootwriter/BootStrings.cpp
  DEPENDS ${zt_src}/bootwriter/SRecordLoad.h ${zt_src}/bootwriter/MemoryStream.h ${zt_src}/bootwriter/BootStrings.h)
# Qt's string searches are not instrumented: without seed replies and the
# words it looks for, the fuzzer never reached the VER-C and VER-P parsing.
zt_input_fuzz_target(zt_fuzz_version_reply QT
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/VersionReplyFuzz.cpp ${zt_src}/updater/VersionParse.cpp
  DEPENDS ${zt_src}/updater/VersionParse.h
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/version_reply
  DICT ${CMAKE_CURRENT_SOURCE_DIR}/version_reply.dict)
zt_input_fuzz_target(zt_fuzz_comports
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ComPortsFuzz.cpp ${zt_src}/platform/comm/PortMap.cpp
  DEPENDS ${zt_src}/platform/comm/PortMap.h)
