# SPDX-License-Identifier: GPL-2.0-or-later
# A Debian cross compiler (g++-TRIPLET), included by the per-target files
# after they set dkc_triplet and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${dkc_triplet}-g++)
set(CMAKE_C_COMPILER ${dkc_triplet}-gcc)
# Debian's cross libraries live under /usr/TRIPLET and /usr/lib/TRIPLET.
set(CMAKE_FIND_ROOT_PATH /usr/${dkc_triplet})
set(CMAKE_LIBRARY_ARCHITECTURE ${dkc_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
