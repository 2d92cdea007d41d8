# The platform layer: the shared rules and the command runner on every system, plus the tests of
# each system's own counterparts. They drive the stand-in print program, so it is built first.
set(_platform_tests
  command_line_test.cpp
  platform_test.cpp
  process_test.cpp
)
if(WIN32)
  list(APPEND _platform_tests platform_windows_test.cpp)
else()
  list(APPEND _platform_tests platform_posix_test.cpp system_posix_test.cpp)
endif()
kpa_test(platform_tests ${_platform_tests})
add_dependencies(platform_tests fake-print)
target_compile_definitions(platform_tests PRIVATE KPA_FAKE_PRINT="${KPA_RUN_FAKE_PRINT}")
