# The shared HTTP client: a portable part and one backend per platform.
# url.cpp and proxy.cpp are the address rules and the proxy choice, the same on every platform.
target_sources(${KPA_LAYER} PRIVATE url.cpp proxy.cpp http_client.cpp)
if(WIN32)
  target_sources(${KPA_LAYER} PRIVATE http_client_winhttp.cpp)
else()
  target_sources(${KPA_LAYER} PRIVATE http_client_curl.cpp)
endif()
