# CTest runs the Windows programs under Wine, in the build tree's own prefix
# (made by scripts/wine-prefix at the build), with Wine's debug channels off:
# each tree's suite has its own Wine session (a fixture), so that the two run
# side by side. A 64-bit program goes straight to the 64-bit loader: the
# `wine` launcher would first start the 32-bit one, which is slow where 32-bit
# code runs under qemu.
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(WINE_LOADER /usr/lib/wine/wine64)
else()
  set(WINE_LOADER wine)
endif()
# With the kernel's address randomization off, as ./test runs everything
# (scripts/fixed-address-layout.sh says why), so also where CTest runs alone;
# unless the system forbids it.
execute_process(COMMAND setarch -R true RESULT_VARIABLE no_randomization ERROR_QUIET)
if(no_randomization EQUAL 0)
  list(PREPEND WINE_LOADER setarch -R)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all ${WINE_LOADER})
