# Shared part of the Linux cross toolchain files: the caller sets ZELK_CROSS_TRIPLE (the prefix
# of Debian's cross compiler and the directory of its target libraries under /usr) and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ZELK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZELK_CROSS_TRIPLE}-g++)

# Libraries, headers and CMake packages come from the target's tree only, so that nothing of the
# host (its x86-64 GoogleTest, for one) is taken into a foreign build; programs run at build time
# are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${ZELK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
