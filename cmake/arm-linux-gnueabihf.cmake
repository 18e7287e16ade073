# Cross build for 32-bit ARM (ARMv7-A with NEON, hard float), the word size
# of the 32-bit Android devices, with Debian's cross compiler
# (g++-arm-linux-gnueabihf) and the armhf multiarch -dev packages:
#
#   cmake -S . -B build/arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# The framework is built for the same target (framework/targets/) under a
# cache key of its own. Tests run under qemu-arm (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(KX_TARGET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${KX_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${KX_TARGET}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")

# Libraries and headers of the target come from Debian's multiarch packages
# (/usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf), which the
# cross compiler searches by itself; host tools (java, ffmpeg) stay the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${KX_TARGET})
set(CMAKE_FIND_ROOT_PATH /usr/${KX_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KX_TARGET}/pkgconfig:/usr/share/pkgconfig)

# Target executables (the tests, and the test discovery at build time) run
# through the user-mode emulator with the target's loader and C library from
# the multiarch libc6:armhf (/lib/ld-linux-armhf.so.3), the same C library
# the armhf -dev packages bring, found by the loader's own search. Not with
# QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf: that prefix holds the cross
# toolchain's older loader, which the library search then pairs with the
# multiarch libc.so.6, and every thread start crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env;-u;QEMU_LD_PREFIX;qemu-arm)
