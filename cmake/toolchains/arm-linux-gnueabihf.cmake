# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf: ARMv7-A, VFPv3-D16,
# Thumb-2, the compiler's defaults) with Debian's g++-arm-linux-gnueabihf:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(ZELK_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake")
