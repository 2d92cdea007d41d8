# The printer names the window sends, refused alike by every endpoint that takes one; in the worker
# tests' binary, whose fixture they share.
if(NOT WIN32)
  target_sources(worker_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/printer_names_test.cpp)
endif()
