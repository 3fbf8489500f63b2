# The X11 shortcut grabs against a real X server: the test program starts under xvfb-run with a display
# of its own, and makes key presses with XTEST as a second client.
if(VORY_BUILD_TESTS)
  pkg_check_modules(VORY_X11_TEST REQUIRED IMPORTED_TARGET x11 xtst)
  add_executable(vory_platform_x11_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/global_shortcuts_x11_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/idle_x11_test.cpp)
  target_link_libraries(vory_platform_x11_tests
    PRIVATE vory_platform PkgConfig::VORY_X11_TEST GTest::gmock_main vory_warnings)
  find_program(VORY_XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME platform_x11_shortcuts
    COMMAND ${VORY_XVFB_RUN} -a -s "-noreset -screen 0 640x480x24" $<TARGET_FILE:vory_platform_x11_tests>)
  set_tests_properties(platform_x11_shortcuts PROPERTIES LABELS desktop-x11 TIMEOUT 120)
endif()
