# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet hppa-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR parisc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
