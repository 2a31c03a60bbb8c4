# Project-wide warning flags; applied to our own targets through ostrel_warnings.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra)
if(OSTREL_WERROR)
  target_compile_options(ostrel_warnings INTERFACE -Werror)
endif()
# clang's check of the lock annotations (ABSL_GUARDED_BY, ...): `make lint` builds with it.
if(OSTREL_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTREL_THREAD_SAFETY needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  target_compile_options(ostrel_warnings INTERFACE -Wthread-safety)
endif()
# A sanitizer report ends the process, so it fails the test or the fuzz run that hit it.
if(OSTREL_SANITIZE OR OSTREL_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(OSTREL_FUZZ)
  # Coverage for libFuzzer in every area; the fuzz targets link the fuzzer's main themselves.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# ostrel_library(name SOURCES ... DEPS ...): a static library of one area.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ostrel_warnings)
  set_property(GLOBAL APPEND PROPERTY OSTREL_LIBRARIES ${name})
endfunction()

# ostrel_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with ctest.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main ostrel_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()
