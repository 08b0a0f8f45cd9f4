# Build helpers. A module of the system is one SHARED library named after its path:
# module path sdk/llm/remote -> target velmora_sdk_llm_remote -> build/lib/libvelmora_sdk_llm_remote.so.

set(VELMORA_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()
add_link_options(LINKER:--as-needed)

# Every target, ours and the test programs alike, so the runtime comes first in each program and
# every library it loads is checked. A fault stops the program (no recovery) so a test sees it.
# -O1 and line tables only, after the build type's flags: the sanitizers' usual level, and a build
# a third quicker whose stack traces still name every line.
if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
  # A program that is not built with the runtime (python3 importing the toolkit's module) must
  # load it first, and the C++ library with it, or the runtime finds no exception machinery to wrap
  # and stops at the first throw. Tests of the Python face preload these, and so does the python3
  # of scripts/test-sanitized.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE asan_runtime
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so OUTPUT_VARIABLE cxx_runtime
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(VELMORA_SANITIZER_PRELOAD "${asan_runtime}:${cxx_runtime}" CACHE INTERNAL
      "LD_PRELOAD for programs not built with the sanitizers")
endif()

function(_velmora_common target)
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN/../lib;$ORIGIN"
    INSTALL_RPATH "$ORIGIN/../lib;$ORIGIN"
    CXX_VISIBILITY_PRESET default)
endfunction()

# velmora_target_name(<out-var> <module path>)
function(velmora_target_name out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "velmora_${name}" PARENT_SCOPE)
endfunction()

# Symbols hidden by default: the library exports what its headers declare between
# `#pragma GCC visibility push(default)` and `pop` (its interface) and the entries marked with
# VELMORA_COMMAND / VELMORA_ATTACH, nothing else, so the loader has fewer symbols to bind.
function(_velmora_hidden target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# velmora_module(<module path> SOURCES <files...> [DEPS <targets...>] [HIDDEN])
# Declares module <path> (e.g. sdk/llm/remote) as a shared library. HIDDEN: see _velmora_hidden.
function(velmora_module path)
  cmake_parse_arguments(M "HIDDEN" "" "SOURCES;DEPS" ${ARGN})
  velmora_target_name(target "${path}")
  add_library(${target} SHARED ${M_SOURCES})
  _velmora_common(${target})
  if(M_HIDDEN)
    _velmora_hidden(${target})
  endif()
  # --as-needed keeps only the libraries a module really calls, so linking the HTTP client
  # everywhere costs nothing where it is not used.
  target_link_libraries(${target} PUBLIC velmora_platform velmora_platform_http ${M_DEPS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target})
endfunction()

# velmora_library(<target> SOURCES <files...> [DEPS <targets...>] [HIDDEN])
# A shared library that is not a module of the system (platform pieces, the graph engine).
function(velmora_library target)
  cmake_parse_arguments(M "HIDDEN" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} SHARED ${M_SOURCES})
  _velmora_common(${target})
  if(M_HIDDEN)
    _velmora_hidden(${target})
  endif()
  target_link_libraries(${target} PUBLIC ${M_DEPS})
endfunction()

# velmora_program(<name> SOURCES <files...> [DEPS <targets...>])
function(velmora_program name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  _velmora_common(${name})
  target_link_libraries(${name} PRIVATE ${M_DEPS})
endfunction()

# velmora_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; each TEST becomes a CTest case. Label "redis" marks tests that
# need the redis-server that scripts/test starts (VELMORA_TEST_REDIS_PORT).
function(velmora_test name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  _velmora_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE velmora_test_main velmora_test_support velmora_platform_http GTest::gtest
                        GTest::gmock ${M_DEPS})
  include(GoogleTest)
  # The source directory is compiled into the support library; only the build directory
  # travels through the environment (one value: CTest's property lists split on ';').
  set(props ENVIRONMENT "VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(M_LABELS)
    list(APPEND props LABELS "${M_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 30)
endfunction()

# Adds every directory below <dir> that holds a CMakeLists.txt, so each area of the tree
# declares its own targets and no central list changes when an area is added. Area lists
# therefore never call add_subdirectory themselves.
function(velmora_add_subdirectories_below dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(sub ${f} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()

# velmora_command_modules(<out-var>): the module paths the command table names (every
# "commands/..." literal of its source), sorted. The table is the one place
# they are written; command_modules_test walks the table in C++ and checks it names exactly these.
function(velmora_command_modules out)
  set(table ${PROJECT_SOURCE_DIR}/src/velmora/command_core/table.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  set(literal "\"commands/[a-z_/]+\"")
  file(STRINGS ${table} lines REGEX "${literal}")
  set(paths "")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "${literal}" found "${line}")
    foreach(quoted IN LISTS found)
      string(REPLACE "\"" "" path "${quoted}")
      list(APPEND paths "${path}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES paths)
  list(SORT paths)
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
