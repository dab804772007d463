# SPDX-License-Identifier: GPL-2.0-or-later
# 31-bit s390, the compat ABI of s390x kernels: the s390x compiler with
# -m31, and its multilib libraries (g++-multilib-s390x-linux-gnu, under
# /usr/TRIPLET/lib32).
set(dkc_triplet s390x-linux-gnu)
# The Debian package of the compiler, for tests/run to install.
set(dkc_package g++-multilib-s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CXX_FLAGS_INIT -m31)
set(CMAKE_C_FLAGS_INIT -m31)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m31)
