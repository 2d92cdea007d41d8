# The print lanes, the jobs in hand and the stop, against a print server that the test holds in its
# hands; in the worker tests' binary, whose fixture they share.
if(NOT WIN32)
  target_sources(worker_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lanes_test.cpp)
endif()
