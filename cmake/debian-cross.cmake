# The part of a cross build shared by every Debian target: the cross compiler from the
# g++-TRIPLET package, the target's libraries and headers from its :ARCH -dev packages
# (installed beside the native ones under Debian's multiarch paths, so the sysroot is /),
# and the user-mode emulator that runs its test binaries. Included by the per-target files,
# which set deckwarden_triplet, deckwarden_processor, deckwarden_qemu and deckwarden_deb_arch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${deckwarden_processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${deckwarden_triplet})

set(CMAKE_C_COMPILER ${deckwarden_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${deckwarden_triplet}-g++)

# The library architecture makes find_library and find_package look in /usr/lib/TRIPLET,
# where the target's libraries and CMake packages are.
# pkg-config must read the target's .pc files too: with this machine's, the link picks up the
# native libssl ("file in wrong format").
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${deckwarden_triplet}/pkgconfig:/usr/share/pkgconfig)

# On Debian's multiarch runtime (-L /): with the cross toolchain's own copy of the C library
# (/usr/TRIPLET), pthread_create hangs under this qemu.
find_program(deckwarden_qemu_path ${deckwarden_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${deckwarden_qemu_path} -L /)

# The architecture of the Debian package (deploy/CMakeLists.txt).
set(DECKWARDEN_DEB_ARCH ${deckwarden_deb_arch})
