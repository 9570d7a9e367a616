# The page in headless Chromium, driven through chromedriver by selenium: Debian's chromium,
# chromium-driver and python3-selenium (./dev installs them). Not in the sanitizer build: the HTTP side
# runs under the sanitizers in the service's own tests, and the browser would only double the time.
set(OKAVIN_BROWSER_PYTHON /usr/bin/python3 CACHE FILEPATH
    "The Python that has selenium (Debian's python3-selenium), for the browser tests")
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  foreach(page demo_page nodes_page unjudged_page)
    add_test(NAME browser_${page} COMMAND ${OKAVIN_BROWSER_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_${page}.py)
    # On the real clock, with a service and a browser of its own: a slot of the real-time tests.
    set_tests_properties(browser_${page} PROPERTIES TIMEOUT 180 LABELS "browser;realtime"
      RESOURCE_GROUPS realtime:1
      REQUIRED_FILES "$<TARGET_FILE:okavin>;$<TARGET_FILE:okavin-serve>;$<TARGET_FILE:okavin-nodes>" ENVIRONMENT
      "OKAVIN_BIN=$<TARGET_FILE:okavin>;OKAVIN_NODES_BIN=$<TARGET_FILE:okavin-nodes>;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
