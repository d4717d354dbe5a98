# CTest runs the Windows programs under Wine, in the project's own prefix
# (made by scripts/wine-prefix), with Wine's debug channels off. A 64-bit
# program goes straight to the 64-bit loader: the `wine` launcher would first
# start the 32-bit one, which is slow where 32-bit code runs under qemu.
get_filename_component(default_prefix ${CMAKE_CURRENT_LIST_DIR}/../build/wine-prefix ABSOLUTE)
set(WINE_PREFIX ${default_prefix} CACHE PATH "The Wine prefix the tests run in")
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
