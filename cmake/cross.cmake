# SPDX-License-Identifier: MIT
# What the toolchain files for Debian's architectures share; each sets
# DEB_HOST_ARCH, CMAKE_SYSTEM_PROCESSOR, cross_triplet and cross_emulator,
# then includes this. tools/install-deps --cross ARCH installs what it uses.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${cross_triplet})
# The target's pkg-config (from pkgconf:ARCH) looks in its multiarch folders.
set(PKG_CONFIG_EXECUTABLE ${cross_triplet}-pkg-config)
# qemu-user runs the target's programs here: the tests, and through them the
# program. No -L /usr/${cross_triplet}: with the target's libc installed for
# multiarch (libc6:ARCH), that mixes the cross loader with the multiarch libc,
# and fork() then spins for ever; the multiarch loader finds it all itself.
set(CMAKE_CROSSCOMPILING_EMULATOR ${cross_emulator})

# The target's libucommon-dev cannot be installed beside this machine's (it is
# not Multi-Arch: same), so it is unpacked, with the runtime package its
# links point at, into a root of the build tree's own and used from there.
# The runtime library itself comes from libucommon8:ARCH, installed.
if(NOT QUENMOOR_CROSS_ROOT)
  set(QUENMOOR_CROSS_ROOT ${CMAKE_BINARY_DIR}/cross-root CACHE PATH
      "Where the target's libucommon-dev is unpacked")
endif()
# The checks CMake compiles on its own (try_compile) read this file too, from
# a folder of their own: they get the same root, and find it there.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUENMOOR_CROSS_ROOT)
if(NOT EXISTS ${QUENMOOR_CROSS_ROOT}/usr/lib/${cross_triplet}/pkgconfig/commoncpp.pc)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/cross-root ${DEB_HOST_ARCH} ${QUENMOOR_CROSS_ROOT}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${QUENMOOR_CROSS_ROOT}/usr/lib/${cross_triplet}/pkgconfig)
set(CMAKE_CXX_FLAGS_INIT "-isystem ${QUENMOOR_CROSS_ROOT}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${QUENMOOR_CROSS_ROOT}/usr/lib/${cross_triplet}")
