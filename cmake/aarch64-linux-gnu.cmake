# Cross compiling for 64-bit ARM Linux (a Raspberry Pi 4 or 5 with a 64-bit system) with Debian's
# cross compiler and Debian's arm64 libraries installed beside the machine's own
# (dpkg --add-architecture arm64, then the :arm64 development packages).
#
# The cross compiler already looks in /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu
# before /usr/include, so the shared header-only libraries (Boost, nlohmann/json) come from
# /usr/include as in the native build. What must not happen is a find_library or pkg-config
# answer from the machine's own x86_64 folders: the library architecture below points the
# searches at the arm64 folders, and pkg-config sees only the arm64 .pc files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Debian's architecture name, for the package and its tools (dpkg-shlibdeps, dpkg-buildflags).
set(KPA_DEB_ARCH arm64)

# The tests run under Debian's qemu-user-static. The arm64 loader and libraries come from the
# multiarch folders (libc6:arm64 puts /lib/ld-linux-aarch64.so.1 in place), so qemu needs no
# QEMU_LD_PREFIX.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
