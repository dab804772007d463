# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet mips64-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
