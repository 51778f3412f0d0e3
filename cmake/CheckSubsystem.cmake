# Fails unless the Windows program FILE is built for the subsystem WANT
# ("windows": a window program; "console": a console program).
#
#   cmake -DFILE=console.exe -DWANT=windows -P CheckSubsystem.cmake
file(READ "${FILE}" dos OFFSET 60 LIMIT 4 HEX)
# e_lfanew, little-endian.
string(SUBSTRING "${dos}" 6 2 b3)
string(SUBSTRING "${dos}" 4 2 b2)
string(SUBSTRING "${dos}" 2 2 b1)
string(SUBSTRING "${dos}" 0 2 b0)
math(EXPR pe "0x${b3}${b2}${b1}${b0}")
# "PE\0\0", the 20-byte file header, then the optional header, whose
# Subsystem field sits at offset 68 (PE32 and PE32+ alike).
math(EXPR at "${pe} + 4 + 20 + 68")
file(READ "${FILE}" field OFFSET ${at} LIMIT 2 HEX)
string(SUBSTRING "${field}" 2 2 hi)
string(SUBSTRING "${field}" 0 2 lo)
math(EXPR subsystem "0x${hi}${lo}")
set(names_2 windows)
set(names_3 console)
set(got "${names_${subsystem}}")
if(NOT got STREQUAL WANT)
  message(FATAL_ERROR "${FILE}: subsystem ${subsystem} (${got}), want ${WANT}")
endif()
message(STATUS "${FILE}: ${WANT} subsystem")
