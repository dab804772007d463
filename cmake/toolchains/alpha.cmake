# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet alpha-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR alpha)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# Binutils 2.40's relaxation of TLS accesses in a static link leaves glibc's
# thread pointer reading zeros: every static program dies of SIGSEGV in
# __ctype_init, on qemu-user as on a kernel.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-relax")
