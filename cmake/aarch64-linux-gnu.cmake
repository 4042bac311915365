# Builds for 64-bit ARM on a Debian machine of another architecture: the cross compiler from
# g++-aarch64-linux-gnu, the arm64 libraries as multiarch packages (dpkg --add-architecture
# arm64, then libicu-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64), and
# qemu-aarch64 from qemu-user to run what it builds, tests included. The C library the programs
# run on is the multiarch libc6:arm64, not the cross toolchain's own.
#   cmake -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the target's libraries live in /usr/lib/aarch64-linux-gnu, beside the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
find_program(CHECKDIGIT_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CHECKDIGIT_QEMU})
