# A held request's test on its own, since it holds its requests for 25 seconds.
if(NOT WIN32)
  kpa_test(held_request_tests held_request_test.cpp)
endif()
