# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
