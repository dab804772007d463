# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet alpha-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR alpha)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
