# SPDX-License-Identifier: MIT
# A cross build for 64-bit RISC-V (Debian's riscv64: a StarFive VisionFive 2
# or a SiFive HiFive Unmatched, say). Debian has riscv64 from Debian 13 on, so
# build on Debian 13:
#
#   tools/install-deps --cross riscv64
#   cmake -S . -B build-riscv64 --toolchain cmake/toolchain-riscv64.cmake
set(DEB_HOST_ARCH riscv64)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(cross_triplet riscv64-linux-gnu)
set(cross_emulator qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
