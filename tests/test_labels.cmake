# Read by ctest after the test programs' discovered tests: labels each test by its program and its
# suite (the part of its name before the dot, after any instantiation prefix), and gives every
# real-time test (of a suite in test_dir/PROGRAM.realtime, which the program writes as it is built) a
# slot of the "realtime" resource, or all realtime_slots of them where its name matches
# realtime_alone. Expects test_programs, test_dir, realtime_alone, realtime_slots and thread_programs
# (tests/CMakeLists.txt writes them).
cmake_policy(VERSION 3.25)
foreach(program IN LISTS test_programs)
  set(realtime_suites)
  if(EXISTS ${test_dir}/${program}.realtime)
    file(STRINGS ${test_dir}/${program}.realtime realtime_suites)
  endif()
  foreach(test IN LISTS ${program}_TESTS)
    string(REGEX REPLACE "\\..*$" "" suite "${test}")
    string(REGEX REPLACE "^.*/" "" suite "${suite}")
    set(labels ${program})
    set(properties)
    if(suite IN_LIST realtime_suites)
      list(APPEND labels realtime)
      set(properties RESOURCE_GROUPS realtime:1)
      if(test MATCHES "${realtime_alone}")
        set(properties RESOURCE_GROUPS realtime:${realtime_slots})
      endif()
    endif()
    if(program IN_LIST thread_programs)
      list(APPEND labels threads)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}" ${properties})
  endforeach()
endforeach()
