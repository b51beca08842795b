# Under Wine every process start costs about a second, so the Windows build
# registers each GoogleTest program as one CTest test (all its cases in one
# run) instead of one test per case: gtest_discover_tests is replaced by a
# form that keeps its arguments (prefix, properties, extra arguments) but
# neither lists the cases at build time nor starts one process per case.
function(gtest_discover_tests target)
  cmake_parse_arguments(G "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
    "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;TEST_LIST;DISCOVERY_TIMEOUT;DISCOVERY_MODE;XML_OUTPUT_DIR"
    "EXTRA_ARGS;PROPERTIES" ${ARGN})
  set(name "${G_TEST_PREFIX}${target}${G_TEST_SUFFIX}")
  if(G_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${target} ${G_EXTRA_ARGS} WORKING_DIRECTORY ${G_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${target} ${G_EXTRA_ARGS})
  endif()
  if(G_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${G_PROPERTIES})
  endif()
endfunction()
