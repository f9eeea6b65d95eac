# Store, start at login, URL opener, dialogs and self-update components.
# Included from host/framework/CMakeLists.txt after the fw target exists.
if(NOT TARGET PkgConfig::SODIUM)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
endif()
if(NOT TARGET PkgConfig::LIBSECRET)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
endif()
if(NOT TARGET PkgConfig::ARCHIVE)
  pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
endif()

target_sources(fw PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_save.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_sealing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_secret.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thumbnail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_verify.cpp)
target_link_libraries(fw PUBLIC PkgConfig::SODIUM PkgConfig::ARCHIVE PkgConfig::LIBSECRET OpenSSL::Crypto CURL::libcurl)

if(QUILLORY_TESTS)
  # The update key as the updater reads it; scripts/package builds the same
  # two sources itself, before a release build exists.
  add_executable(fw_update_key_id ${CMAKE_CURRENT_LIST_DIR}/update_key_id.cpp ${CMAKE_CURRENT_LIST_DIR}/updater_verify.cpp)
  target_include_directories(fw_update_key_id PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../..)
  target_link_libraries(fw_update_key_id PRIVATE PkgConfig::SODIUM nlohmann_json::nlohmann_json)

  get_filename_component(fwc_standin ${CMAKE_CURRENT_LIST_DIR}/../../../standins/update-server ABSOLUTE)
  add_subdirectory(${fwc_standin} ${CMAKE_BINARY_DIR}/standins/update-server)

  add_executable(fw_components_a_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/store_secret_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/autostart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/opener_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dialog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/thumbnail_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/updater_test.cpp)
  target_link_libraries(fw_components_a_tests PRIVATE fw fw_testing update_server_lib GTest::gtest_main)
  target_compile_definitions(fw_components_a_tests PRIVATE
    FWC_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/tests/updater_testdata"
    UPDATE_SERVER_BIN="$<TARGET_FILE:update-server>")
  add_dependencies(fw_components_a_tests update-server)
  # Tests named *X11* need a display; the test script runs them under Xvfb.
  gtest_discover_tests(fw_components_a_tests TEST_PREFIX "fwc." TEST_FILTER "-*X11*")
  gtest_discover_tests(fw_components_a_tests TEST_PREFIX "fwc." TEST_FILTER "*X11*" PROPERTIES LABELS x11)
endif()
