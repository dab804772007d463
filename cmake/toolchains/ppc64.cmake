# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet powerpc64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
