# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet x86_64-linux-gnux32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# Debian 12's libc6-dev-x32-cross ships a libm.a linker script that names
# the archives by host paths that do not exist (/usr/lib/x86_64-linux-gnux32),
# so a static C++ link fails.  A script of our own, found first, names the
# archives where the package put them.
file(GLOB dkc_x32_libm /usr/${dkc_triplet}/lib/libm-*.a)
if(dkc_x32_libm)
  set(dkc_x32_dir ${CMAKE_BINARY_DIR}/x32-libm)
  file(MAKE_DIRECTORY ${dkc_x32_dir})
  file(WRITE ${dkc_x32_dir}/libm.a "GROUP ( ${dkc_x32_libm} /usr/${dkc_triplet}/lib/libmvec.a )\n")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${dkc_x32_dir}")
endif()
