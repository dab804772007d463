# SPDX-License-Identifier: GPL-2.0-or-later
# Big-endian n32: the mips64 compiler with -mabi=n32, and its multilib
# libraries (g++-multilib-mips64-linux-gnuabi64, under /usr/TRIPLET/lib32).
set(dkc_triplet mips64-linux-gnuabi64)
# The Debian package of the compiler, for tests/run to install.
set(dkc_package g++-multilib-mips64-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CXX_FLAGS_INIT -mabi=n32)
set(CMAKE_C_FLAGS_INIT -mabi=n32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -mabi=n32)
