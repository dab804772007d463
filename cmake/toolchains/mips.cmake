# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet mips-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
