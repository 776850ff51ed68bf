# Build helpers shared by every folder.

set(TYXORA_WARNINGS -Wall -Wextra -Wformat=2 -Werror=format-security)

# tyxora_library(<name> SOURCES ... [LINKS ...] [PACKAGES ...])
# A static library of one folder; <name> is the folder name, the target is tyx_<name>.
function(tyxora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(tyx_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tyx_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(tyx_${name} PRIVATE ${TYXORA_WARNINGS})
  target_link_libraries(tyx_${name} PUBLIC ${ARG_LINKS})
endfunction()

# tyxora_test(<name> SOURCES ... LINKS ... LABELS ... [TIMEOUT seconds])
# One GoogleTest executable, run by ctest as one test carrying LABELS (an area
# such as kernel or net, plus threads, peer, gui or slow where they apply).
# Keep one executable to one behaviour area so that ctest -j spreads the work.
function(tyxora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TYXORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} tyx_test_support GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# tyxora_bench(<name> SOURCES ... LINKS ...)
function(tyxora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TYXORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} tyx_bench_support)
endfunction()

# tyxora_fuzz(<name> SOURCES ... LINKS ...)
# A libFuzzer target; its seed corpus is tests/fuzz/corpus/<name>/.
function(tyxora_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TYXORA_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LINKS})
  set_property(GLOBAL APPEND PROPERTY TYXORA_FUZZ_TARGETS ${name})
endfunction()
