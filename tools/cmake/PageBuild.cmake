# The page: built with npm from web/ into the build tree, or taken prebuilt
# from QUILLORY_WEB_DIST. Sets QUILLORY_PAGE_DIST and, when npm builds it, the
# target quillory_page.
set(QUILLORY_WEB_DIST "" CACHE PATH "Prebuilt page output folder (skips npm); empty builds web/")
set(QUILLORY_WEB_SOURCE ${PROJECT_SOURCE_DIR}/web)

if(QUILLORY_WEB_DIST)
  get_filename_component(QUILLORY_PAGE_DIST "${QUILLORY_WEB_DIST}" ABSOLUTE)
  message(STATUS "Page: prebuilt ${QUILLORY_PAGE_DIST}")
elseif(EXISTS ${QUILLORY_WEB_SOURCE}/package.json)
  set(QUILLORY_PAGE_DIST ${PROJECT_BINARY_DIR}/web-dist)
  find_program(NPM_EXECUTABLE npm REQUIRED)

  # Everything under web/ but its dependencies and outputs; new top-level
  # entries re-run the configure step.
  file(GLOB page_top CONFIGURE_DEPENDS LIST_DIRECTORIES true ${QUILLORY_WEB_SOURCE}/*)
  set(page_sources)
  foreach(entry IN LISTS page_top)
    get_filename_component(name ${entry} NAME)
    if(name MATCHES "^(node_modules|dist|coverage|\\..*)$")
      continue()
    endif()
    if(IS_DIRECTORY ${entry})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${entry}/*)
      list(APPEND page_sources ${files})
    else()
      list(APPEND page_sources ${entry})
    endif()
  endforeach()

  quillory_page_build_env(page_env)
  set(page_stamp ${PROJECT_BINARY_DIR}/page-build.stamp)
  add_custom_command(OUTPUT ${page_stamp}
    COMMAND ${CMAKE_COMMAND} -E env ${page_env}
            ${PROJECT_SOURCE_DIR}/tools/build-page ${QUILLORY_WEB_SOURCE} ${QUILLORY_PAGE_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
    DEPENDS ${page_sources} ${QUILLORY_SETTINGS_FILES} ${PROJECT_SOURCE_DIR}/tools/build-page
            ${PROJECT_SOURCE_DIR}/tools/npm-ci-if-needed
    WORKING_DIRECTORY ${QUILLORY_WEB_SOURCE}
    COMMENT "Building the page (npm)"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(quillory_page ALL DEPENDS ${page_stamp})
  message(STATUS "Page: npm build of ${QUILLORY_WEB_SOURCE}")
else()
  set(QUILLORY_PAGE_DIST ${PROJECT_SOURCE_DIR}/tools/placeholder-page)
  message(STATUS "Page: placeholder (no web/package.json yet)")
endif()
