# Cross build for Debian armhf (32-bit Raspberry Pi OS; ARMv7 and later: Pi 2 and newer).
# scripts/build --arch armhf uses it; the packages come from scripts/install-deps --arch armhf.
set(deckwarden_triplet arm-linux-gnueabihf)
set(deckwarden_processor armv7l)
set(deckwarden_qemu qemu-arm)
set(deckwarden_deb_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
