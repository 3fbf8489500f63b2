# Audio devices: the interface, the scripted fake and PulseAudio. Included by platform/CMakeLists.txt (or by
# the audio library when the platform folder does not include it yet).
if(NOT TARGET vory_platform_audio)
  pkg_check_modules(VORY_PULSE REQUIRED IMPORTED_TARGET libpulse)
  add_library(vory_platform_audio STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fake/audio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/audio_pulse.cpp)
  target_include_directories(vory_platform_audio PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
  # Base only for its annotated locks.
  target_link_libraries(vory_platform_audio PRIVATE PkgConfig::VORY_PULSE vory_base vory_warnings PUBLIC Threads::Threads)
endif()
