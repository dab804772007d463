# SPDX-License-Identifier: GPL-2.0-or-later
# 32-bit sparc, the compat ABI of sparc64 kernels: the sparc64 compiler with
# -m32, and its multilib libraries (g++-multilib-sparc64-linux-gnu, under
# /usr/TRIPLET/lib32).  Its code is V8+, so it needs a V9 CPU.
set(dkc_triplet sparc64-linux-gnu)
# The Debian package of the compiler, for tests/run to install.
set(dkc_package g++-multilib-sparc64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR sparc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
