# CTest runs the Windows programs under Wine, in the project's own prefix
# (made by scripts/wine-prefix), with Wine's debug channels off.
get_filename_component(WINE_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build/wine-prefix ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all wine)
