# SPDX-License-Identifier: MIT
# A cross build for 64-bit ARM (Debian's arm64: a Raspberry Pi 3, 4 or 5 with
# a 64-bit system, and most other ARM boards from the last ten years):
#
#   tools/install-deps --cross arm64
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-arm64.cmake
set(DEB_HOST_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triplet aarch64-linux-gnu)
set(cross_emulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
