# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
