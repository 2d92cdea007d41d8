# The shared HTTP client: a portable part and one backend per platform.
target_sources(${KPA_LAYER} PRIVATE http_client.cpp)
if(WIN32)
  target_sources(${KPA_LAYER} PRIVATE http_client_winhttp.cpp)
else()
  target_sources(${KPA_LAYER} PRIVATE http_client_curl.cpp)
endif()
