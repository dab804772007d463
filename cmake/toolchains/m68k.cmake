# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet m68k-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR m68k)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
