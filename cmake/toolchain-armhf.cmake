# SPDX-License-Identifier: MIT
# A cross build for 32-bit ARM with hardware floating point (Debian's armhf,
# ARMv7 and later: a Raspberry Pi 2, 3, 4 or 5 with a 32-bit system; not a
# Pi 1 or Zero, which are ARMv6):
#
#   tools/install-deps --cross armhf
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf.cmake
set(DEB_HOST_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_triplet arm-linux-gnueabihf)
set(cross_emulator qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
