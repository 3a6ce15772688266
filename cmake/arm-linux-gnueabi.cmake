# Cross-build for 32-bit ARM Linux, shipped as the armhf package: ARMv6 with
# VFP (Raspberry Pi 1, Zero and Zero W), which runs on every later 32-bit ARM
# too. Raspberry Pi OS calls itself armhf on those boards, but Debian's armhf
# compiler and C library are built for ARMv7 and die there with "Illegal
# instruction". So Debian's armel compiler builds it for ARMv6 with VFPv2;
# softfp keeps armel's calling convention, that of its static C library, and
# uses the VFP unit inside functions.
#
# The tests run under qemu-arm with the CPU taken from QEMU_CPU, which the
# test presets set: arm1176 (the Pi 1's core) and cortex-a7 (ARMv7).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(KELDRO_TRIPLET arm-linux-gnueabi)
set(KELDRO_EMULATORS qemu-arm)
set(KELDRO_QEMU_CPUS arm1176 cortex-a7)
# What the program's ELF build attributes must say (tests/program/check_arm.py).
set(KELDRO_ARM_ARCH v6)
set(KELDRO_ARM_FP VFPv2)
set(CMAKE_C_FLAGS_INIT "-march=armv6+fp -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6+fp -mfpu=vfp -mfloat-abi=softfp")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
