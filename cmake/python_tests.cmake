# Registers one CTest test per test class of a Python suite (a script whose
# main calls vxtest.run_classes). The classes are learnt from the script at
# configure time (`SCRIPT --list-classes`: one line per class holding tests,
# its name and the labels of its CTEST_LABELS attribute), and the script is a
# configure dependency, so a class added to it is registered at the next build.
#
#   vx_add_python_tests(PREFIX name SCRIPT file.py TIMEOUT seconds
#                       [SKIP_RETURN_CODE code] [LABELS label...] [ENVIRONMENT VAR=value...])
# gives the tests PREFIX.<Class>, each running `python3 SCRIPT <Class>`; a
# class that exits with SKIP_RETURN_CODE counts as skipped.
include_guard(GLOBAL)

function(vx_add_python_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;SCRIPT;TIMEOUT;SKIP_RETURN_CODE" "LABELS;ENVIRONMENT")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(NOT arg_PREFIX OR NOT arg_SCRIPT OR NOT arg_TIMEOUT)
    message(FATAL_ERROR "vx_add_python_tests: PREFIX, SCRIPT and TIMEOUT are required")
  endif()
  get_filename_component(script ${arg_SCRIPT} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${script} ${CMAKE_SOURCE_DIR}/tests/support/vxtest.py)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} --list-classes
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${script} --list-classes failed (${rc}):\n${errors}")
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  if(listing STREQUAL "")
    message(FATAL_ERROR "${script} --list-classes lists no test classes")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    string(REPLACE " " ";" words "${line}")
    list(POP_FRONT words case)
    add_test(NAME ${arg_PREFIX}.${case} COMMAND ${Python3_EXECUTABLE} ${script} ${case})
    set(labels ${arg_LABELS} ${words})
    set_tests_properties(${arg_PREFIX}.${case} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" TIMEOUT ${arg_TIMEOUT})
    if(labels)
      set_tests_properties(${arg_PREFIX}.${case} PROPERTIES LABELS "${labels}")
    endif()
    if(DEFINED arg_SKIP_RETURN_CODE)
      set_tests_properties(${arg_PREFIX}.${case} PROPERTIES SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
    endif()
    # The programs a concurrency class runs ($<TARGET_FILE:...> in its
    # environment) are built for it.
    if("concurrency" IN_LIST labels AND TARGET vx_concurrency_tests)
      string(REGEX MATCHALL "TARGET_FILE:[A-Za-z0-9_.+-]+" programs "${arg_ENVIRONMENT}")
      foreach(program IN LISTS programs)
        string(REPLACE "TARGET_FILE:" "" program "${program}")
        add_dependencies(vx_concurrency_tests ${program})
      endforeach()
    endif()
  endforeach()
endfunction()
