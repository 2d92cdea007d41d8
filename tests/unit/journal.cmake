# The jobs-in-hand list: what a start makes of the jobs an earlier run left at the print server.
kpa_test(journal_tests ${CMAKE_CURRENT_LIST_DIR}/journal_settle_test.cpp)
