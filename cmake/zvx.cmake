# Shared build settings: one warnings target, the sanitizer option, and the two functions
# that declare a program and a test.

add_library(zvx_warnings INTERFACE)
target_compile_options(zvx_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast
  -Wnon-virtual-dtor -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
  -Wformat -Wformat-security -Wimplicit-fallthrough -Wcast-align -Wmisleading-indentation)
if(ZVX_WERROR)
  target_compile_options(zvx_warnings INTERFACE -Werror)
endif()

# The fuzz targets' build: everything instrumented for libFuzzer's coverage and checked by the
# sanitizers; each target links the fuzzer's own main.
if(ZVX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZVX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# `zvx_programs` builds the programs alone: what the demo runs and what is installed.
add_custom_target(zvx_programs)

# add_program(NAME SOURCES main.cpp LIBS lib...): a program's executable, built from its
# small main and linked with its own library and the host platform.
function(add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} zvx_host_platform zvx_warnings)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(zvx_programs ${name})
endfunction()

# add_zvx_library(NAME SOURCES ... LIBS ...): a library of the suite with the shared warnings.
function(add_zvx_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE zvx_warnings)
endfunction()

# add_zvx_test(NAME SOURCES ... LIBS ...): a GoogleTest executable whose cases CTest runs.
# End-to-end tests find the built executables through ZVX_BIN_DIR.
function(add_zvx_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main zvx_warnings)
  target_compile_definitions(${name} PRIVATE ZVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
