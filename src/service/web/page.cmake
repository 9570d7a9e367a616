# The browser page compiled into okavin_service: page.html at /, page.css and page.js beside it.
set(okavin_page_dir ${CMAKE_CURRENT_LIST_DIR})
set(okavin_page_files
  "${okavin_page_dir}/page.html|/"
  "${okavin_page_dir}/page.css|/okavin.css"
  "${okavin_page_dir}/page.js|/okavin.js")
set(okavin_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
add_custom_command(OUTPUT ${okavin_page_cpp}
  COMMAND ${CMAKE_COMMAND} "-DOUT=${okavin_page_cpp}" "-DFILES=${okavin_page_files}" -P ${okavin_page_dir}/embed.cmake
  DEPENDS ${okavin_page_dir}/page.html ${okavin_page_dir}/page.css ${okavin_page_dir}/page.js ${okavin_page_dir}/embed.cmake
  COMMENT "Compiling the browser page into the service"
  VERBATIM)
target_sources(okavin_service PRIVATE ${okavin_page_dir}/page.cpp ${okavin_page_cpp})
