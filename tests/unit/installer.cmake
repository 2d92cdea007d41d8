# The installer's copy of the agent's names; checked once, in the Linux build.
if(NOT WIN32)
  kpa_test(installer_tests installer_names_test.cpp)
  target_compile_definitions(installer_tests PRIVATE KPA_INSTALLER_NAMES="${CMAKE_SOURCE_DIR}/installer/names.nsh")
endif()
