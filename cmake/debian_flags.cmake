# The compiler and linker flags Debian builds its own packages with, for the agent that goes into
# the .deb: -O2 and the hardening dpkg-buildflags hands every package (stack protector, fortified
# string and memory functions, format checks, relocations read-only and bound at start; Debian's
# compilers make position-independent executables by default). Asked of dpkg-buildflags for the
# architecture being built, so a newer dpkg's choices come along by themselves.
# Debian's name for the architecture being built (a toolchain file may have set it).
if(NOT KPA_DEB_ARCH)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(KPA_DEB_ARCH amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(KPA_DEB_ARCH arm64)
  else()
    set(KPA_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

option(KPA_DEBIAN_BUILD_FLAGS "Build with Debian's optimisation and hardening flags (the packaged agent)" OFF)
if(NOT KPA_DEBIAN_BUILD_FLAGS)
  return()
endif()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR "KPA_DEBIAN_BUILD_FLAGS is for Release builds; this one is '${CMAKE_BUILD_TYPE}'")
endif()
find_program(KPA_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
set(_kpa_deb_env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=${KPA_DEB_ARCH} CC=${CMAKE_CXX_COMPILER})
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # In the source folder, so that -ffile-prefix-map takes the source paths out of the binary.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${_kpa_deb_env} ${KPA_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _kpa_deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _kpa_rc)
  if(NOT _kpa_rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
endforeach()
# The package ships no debug symbols package, so debug info would only be stripped again.
string(REGEX REPLACE "(^| )-g( |$)" " " _kpa_deb_CXXFLAGS "${_kpa_deb_CXXFLAGS}")
set(CMAKE_CXX_FLAGS_RELEASE "${_kpa_deb_CPPFLAGS} ${_kpa_deb_CXXFLAGS} -DNDEBUG")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_kpa_deb_LDFLAGS}")
message(STATUS "Debian build flags: ${CMAKE_CXX_FLAGS_RELEASE} / ${_kpa_deb_LDFLAGS}")
