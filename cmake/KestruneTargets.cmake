# One static library per folder of src/. Dependencies are stated with
# target_link_libraries so that a wrong include fails to link.
function(kestrune_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align
                                           # g++ 12 at -O2 reports std::variant and std::optional
                                           # members as maybe-uninitialized, and inlined vector
                                           # copies as out of bounds, when they are not. The
                                           # sanitizer builds check those for real.
                                           -Wno-maybe-uninitialized -Wno-array-bounds
                                           -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  if(KESTRUNE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kestrune_library(NAME SOURCES ... DEPENDS ...)
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()  # a layer with no code yet
  endif()
  add_library(kestrune_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrune_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  kestrune_warnings(kestrune_${name})
endfunction()

# kestrune_test(NAME SOURCES ... DEPENDS ...): one GoogleTest executable per folder of tests/.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} kestrune_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  kestrune_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${KESTRUNE_TEST_TIMEOUT})
endfunction()

# kestrune_program(TARGET): a program of the installed set, built into the build's program folder.
function(kestrune_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTRUNE_PROGRAM_OUTPUT_DIR})
endfunction()
