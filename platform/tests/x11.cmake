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

# The layers of meeting detection and of the silence watchdog's presence probe on real servers: an X
# server, PulseAudio (started by start-pulse) and a private D-Bus session.
if(VORY_BUILD_TESTS)
  pkg_check_modules(VORY_MEETING_LAYERS_TEST REQUIRED IMPORTED_TARGET x11 gio-2.0)
  add_executable(vory_platform_meeting_layers_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/meeting_layers_test.cpp)
  target_link_libraries(vory_platform_meeting_layers_tests
    PRIVATE vory_platform vory_testing PkgConfig::VORY_MEETING_LAYERS_TEST GTest::gmock_main vory_warnings)
  target_compile_definitions(vory_platform_meeting_layers_tests PRIVATE
    VORY_START_PULSE="${PROJECT_SOURCE_DIR}/core/vory-core/tests/start-pulse")
  find_program(VORY_DBUS_RUN_SESSION dbus-run-session REQUIRED)
  add_test(NAME platform_meeting_layers
    COMMAND ${VORY_XVFB_RUN} -a -s "-noreset -screen 0 640x480x24"
            ${VORY_DBUS_RUN_SESSION} -- $<TARGET_FILE:vory_platform_meeting_layers_tests>)
  set_tests_properties(platform_meeting_layers PROPERTIES LABELS "desktop-x11;meetings" TIMEOUT 180)
endif()

# Window capture of a window the test maps and paints itself, on a screen larger than the frames.
if(VORY_BUILD_TESTS)
  add_executable(vory_platform_capture_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/capture_x11_test.cpp)
  target_link_libraries(vory_platform_capture_tests
    PRIVATE vory_platform PkgConfig::VORY_XCB GTest::gmock_main vory_warnings)
  target_include_directories(vory_platform_capture_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/linux)
  add_test(NAME platform_x11_capture
    COMMAND ${VORY_XVFB_RUN} -a -s "-noreset -screen 0 1920x1080x24" $<TARGET_FILE:vory_platform_capture_tests>)
  set_tests_properties(platform_x11_capture PROPERTIES LABELS "desktop-x11;snapshots" TIMEOUT 120)
  # Pixels of two bytes: the shared-memory reads of whole 32-bit words do not apply there.
  add_test(NAME platform_x11_capture_16bit
    COMMAND ${VORY_XVFB_RUN} -a -s "-noreset -screen 0 1920x1080x16" $<TARGET_FILE:vory_platform_capture_tests>
            --gtest_filter=-*SharedMemory*)
  set_tests_properties(platform_x11_capture_16bit PROPERTIES LABELS "desktop-x11;snapshots" TIMEOUT 120)
  add_test(NAME platform_x11_capture_no_composite
    COMMAND ${VORY_XVFB_RUN} -a -s "-noreset -extension Composite -screen 0 640x480x24"
            $<TARGET_FILE:vory_platform_capture_tests> --gtest_filter=*OneSupportCheck*)
  set_tests_properties(platform_x11_capture_no_composite PROPERTIES LABELS "desktop-x11;snapshots" TIMEOUT 120)
endif()
