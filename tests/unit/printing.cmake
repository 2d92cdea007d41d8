kpa_test(printing_tests ${CMAKE_CURRENT_LIST_DIR}/print_settings_test.cpp)
