# SPDX-License-Identifier: GPL-2.0-or-later
set(dkc_triplet sh4-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR sh4)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# bookworm's gcc 12.2 for sh4 miscompiles (targets/sh4.toml): the target's
# compiler of another suite, from the cache.
include(${CMAKE_CURRENT_LIST_DIR}/cached-cross.cmake)
