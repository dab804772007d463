# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet sh4-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR sh4)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
