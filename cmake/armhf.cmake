# 32-bit ARM with hard float, the devices' own kind of processor.
#
# Debian's cross compiler builds; the target's libraries (libcbor, GoogleTest,
# libc, libstdc++) are the :armhf multiarch packages, so no sysroot is needed.
# Test programs run under qemu-user, which finds the armhf loader and libraries
# at their multiarch paths; programs that tests start reach qemu through
# binfmt_misc. scripts/cross-test installs and registers all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

find_program(OZSYNC_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OZSYNC_QEMU_ARM})

# pkg-config must see the target's .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# GCC notes that passing some structures changed in GCC 7.1; everything here
# is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
