# The window's live view of the agent: the state request held until a change, the day's list sent
# only when it changed, failure reasons kept, the codes beside the agent's sentences.
if(NOT WIN32)
  kpa_test(live_tests state_poll_test.cpp sentence_codes_test.cpp failure_reasons_test.cpp)
  target_link_libraries(live_tests PRIVATE portal_sim_lib)
  add_dependencies(live_tests fake-print)
  target_compile_definitions(live_tests PRIVATE KPA_FAKE_PRINT="${KPA_RUN_FAKE_PRINT}")
endif()
