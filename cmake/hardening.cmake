# Hardening for the optimised builds, as Debian builds its packages: fortified libc calls,
# a strong stack protector, relocations made read-only once bound at start, and a
# position-independent program. Left out of Debug, where the sanitizer build lives:
# _FORTIFY_SOURCE fights AddressSanitizer and needs optimisation anyway.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(pogoda_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
# -U first: a compiler that already fortifies (at another level) would warn of a redefinition
add_compile_options("$<${pogoda_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
  "$<${pogoda_optimised}:-fstack-protector-strong>")
add_link_options("$<${pogoda_optimised}:LINKER:-z,relro,-z,now>")
