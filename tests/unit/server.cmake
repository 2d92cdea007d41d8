# The server layer's parts that need no socket (they run under Wine too).
kpa_test(server_unit_tests task_pool_test.cpp)
