# Cross build for Debian arm64 (64-bit Raspberry Pi OS: Pi 3, 4, 5, Zero 2 W).
# scripts/build --arch arm64 uses it; the packages come from scripts/install-deps --arch arm64.
set(deckwarden_triplet aarch64-linux-gnu)
set(deckwarden_processor aarch64)
set(deckwarden_qemu qemu-aarch64)
set(deckwarden_deb_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
