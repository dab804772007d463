# SPDX-License-Identifier: GPL-2.0-or-later
# A target's cross compiler of another Debian suite ([build.compiler] of
# its targets/NAME.toml), which tools/kernel-matrix toolchain unpacks into
# the cache; included after debian-cross.cmake.  The system's binutils
# assemble and link.  Never the system's compiler in its place: that one
# is why the target names another.
include(${CMAKE_CURRENT_LIST_DIR}/../targets.cmake)
# try_compile's projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DKC_TARGET)
set(dkc_cc_suite "${dkc_target_${DKC_TARGET}_compiler_suite}")
set(dkc_cc_version "${dkc_target_${DKC_TARGET}_compiler_version}")
if(NOT dkc_cc_suite)
  message(FATAL_ERROR " ${DKC_TARGET} names no [build.compiler] for this toolchain file")
endif()
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(dkc_cc_cache "$ENV{XDG_CACHE_HOME}/detach-kill-check")
else()
  set(dkc_cc_cache "$ENV{HOME}/.cache/detach-kill-check")
endif()
set(dkc_cc_dir "${dkc_cc_cache}/toolchains/${DKC_TARGET}-${dkc_cc_suite}")
set(dkc_cc_bin "${dkc_cc_dir}/usr/bin/${dkc_triplet}")
if(NOT EXISTS "${dkc_cc_dir}/.whole" OR NOT EXISTS "${dkc_cc_bin}-g++-${dkc_cc_version}")
  # One line: the leading space keeps CMake from wrapping it.
  message(FATAL_ERROR " ${DKC_TARGET} builds with ${dkc_cc_suite}'s gcc ${dkc_cc_version}, which "
    "is not in ${dkc_cc_dir} (tools/kernel-matrix toolchain ${DKC_TARGET} fetches it)")
endif()
set(CMAKE_CXX_COMPILER "${dkc_cc_bin}-g++-${dkc_cc_version}")
set(CMAKE_C_COMPILER "${dkc_cc_bin}-gcc-${dkc_cc_version}")
# Its libc and libstdc++ are under its own usr/TRIPLET, not the system's.
set(CMAKE_FIND_ROOT_PATH "${dkc_cc_dir}/usr/${dkc_triplet}")
