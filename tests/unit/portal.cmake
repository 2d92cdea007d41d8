# The portal client: the HTTP client, the portal calls, and the simulator they are tested against.
set(_portal_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/portal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_peer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/portal_calls_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_error_kind_test.cpp
)

if(NOT WIN32)
  kpa_test(portal_tests ${_portal_test_sources})
  target_link_libraries(portal_tests PRIVATE portal_sim_lib)
  target_compile_definitions(portal_tests PRIVATE KPA_IN_PROCESS_SIM)

  kpa_test(portal_linux_tests ${CMAKE_CURRENT_LIST_DIR}/portal_linux_test.cpp ${CMAKE_CURRENT_LIST_DIR}/http_wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/portal_sim_test.cpp)
  target_link_libraries(portal_linux_tests PRIVATE portal_sim_lib)

  # The real 30-second limit, in a program of its own so that it runs beside the others.
  kpa_test(portal_time_limit_test ${CMAKE_CURRENT_LIST_DIR}/portal_time_limit_test.cpp)
  target_link_libraries(portal_time_limit_test PRIVATE portal_sim_lib)
else()
  # The simulator is a Linux program: the Wine run talks to the one of the Linux build, which
  # with_portal_sim.sh starts around it and names in KPA_SIM_URL.
  set(KPA_PORTAL_SIM "${CMAKE_SOURCE_DIR}/build/linux/tools/portal-sim/portal-sim"
      CACHE FILEPATH "the Linux portal-sim program that the Windows tests run against")
  add_executable(portal_tests ${_portal_test_sources} ${CMAKE_CURRENT_LIST_DIR}/http_client_windows_test.cpp)
  target_compile_options(portal_tests PRIVATE ${KPA_WARNINGS})
  target_link_libraries(portal_tests PRIVATE kpa_core ${KPA_GTEST})
  target_include_directories(portal_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(portal_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME portal_tests
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/windows/with_portal_sim.sh ${KPA_PORTAL_SIM} --
                   ${CMAKE_COMMAND} -E env ${KPA_WINE_ENV} wine $<TARGET_FILE:portal_tests>)
  set_tests_properties(portal_tests PROPERTIES ENVIRONMENT "KPA_SOURCE_DIR=${CMAKE_SOURCE_DIR};KPA_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       FIXTURES_REQUIRED wine_prefix)
endif()
