# 32-bit x86.
#
# Debian's i686-linux-gnu cross compiler rather than `-m32` with multilib:
# gcc-multilib conflicts with the armhf cross compiler in Debian 12, and CI
# needs both on one machine. Like armhf, the target's libraries are the :i386
# multiarch packages. An amd64 kernel runs the test programs directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# pkg-config must see the target's .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
