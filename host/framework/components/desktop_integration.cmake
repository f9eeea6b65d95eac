# Global shortcut, single instance, deep link and window state components.
pkg_check_modules(FWC_X11 REQUIRED IMPORTED_TARGET x11)

target_sources(fw PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/global_shortcut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deep_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_state.cpp)
target_link_libraries(fw PUBLIC PkgConfig::FWC_X11)

if(QUILLORY_TESTS)
  add_executable(fw_components_b_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/global_shortcut_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/deep_link_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/window_state_test.cpp)
  target_link_libraries(fw_components_b_tests PRIVATE fw fw_testing GTest::gtest)
  # Suites named *X11 talk to a real X server (xvfb-run in the test script).
  gtest_discover_tests(fw_components_b_tests TEST_PREFIX "fwc." TEST_FILTER "-*X11.*")
  gtest_discover_tests(fw_components_b_tests TEST_PREFIX "fwc." TEST_FILTER "*X11.*"
    PROPERTIES LABELS x11)

  add_executable(fwc_single_instance_probe ${CMAKE_CURRENT_LIST_DIR}/tests/single_instance_probe.cpp)
  target_link_libraries(fwc_single_instance_probe PRIVATE fw)
  add_test(NAME fwc.SingleInstance.SecondLaunchHandsOver
    COMMAND dbus-run-session -- sh ${CMAKE_CURRENT_LIST_DIR}/tests/single_instance_test.sh
            $<TARGET_FILE:fwc_single_instance_probe>)
  set_tests_properties(fwc.SingleInstance.SecondLaunchHandsOver PROPERTIES LABELS x11 TIMEOUT 60)
endif()
