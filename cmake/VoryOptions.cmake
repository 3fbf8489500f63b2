# Warnings and sanitizers for our own targets (ggml keeps its own flags).
add_library(vory_warnings INTERFACE)
target_compile_options(vory_warnings INTERFACE -Wall -Wextra)

# Every file that includes Asio must see the same configuration: without deprecated parts its
# any_io_executor is a different type, and two definitions of one type in one program break at run
# time wherever the linker keeps the other one's out-of-line copy (unoptimised builds crash in
# socket code).
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

# RelWithDebInfo keeps line tables and function names (backtraces with file and line, inlined frames too) but
# not the descriptions of types and local variables: those made most of the objects and a quarter of the
# compile time.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

if(VORY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GTK links the program with --export-dynamic, so our out-of-line copies of the standard library's inline
  # members (shared_ptr's release among them) were exported and bound in place of the system libraries' own.
  # WebKit is built without RTTI: its objects then went through our vptr-checked copies, and UBSan ended the
  # program in the middle of JavaScriptCore's collection ("invalid vptr"). Kept hidden, each side calls its own.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  add_link_options(-fsanitize=address,undefined)
elseif(VORY_SANITIZE STREQUAL "thread")
  # Asio's fences are invisible to TSan; it warns about every file that includes it.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
# A sanitized program runs a few times slower. The ctest bounds of the longest end-to-end tests are there to
# stop a hang, not to time the program, so they scale with it.
set(VORY_TEST_TIMEOUT_SCALE 1)
if(VORY_SANITIZE)
  set(VORY_TEST_TIMEOUT_SCALE 2)
endif()

# vory_add_test(name SOURCES ... LIBS ...): one GoogleTest executable, its cases registered with ctest.
# PROCESSORS: the threads each test of the executable keeps busy, so that ctest -j counts them and a loaded
# machine does not run more spinning compute threads than it has cores (the speech tests' ggml workers).
function(vory_add_test name)
  cmake_parse_arguments(T "" "PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  if(NOT VORY_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main vory_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 PROCESSORS ${T_PROCESSORS})
endfunction()

# vory_debug_optimise_tests(): every source in a tests folder or in testing/ (test files, stand-ins, their
# helper programs) is compiled with -Og in RelWithDebInfo. Test code runs for seconds and is compiled on every
# change; gcc's -O2 pipeline over its coroutines and JSON and GoogleTest instantiations was most of the build.
# The program and the libraries under test keep -O2, so what the tests exercise is the code that ships.
function(vory_debug_optimise_tests)
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE relative)
        if(relative MATCHES "^(testing/|([^.][^/]*/)*tests/)")
          set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
            $<$<CONFIG:RelWithDebInfo>:-Og>)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
