# SPDX-License-Identifier: MIT
# The hardening Debian's dpkg-buildflags applies to release builds: fortified
# libc calls, stack protector, position-independent executables and a
# read-only GOT bound at start-up. Debug, sanitizer and fuzz builds keep their
# own flags, so the option defaults to ON only for optimised builds.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(brantle_harden_default ON)
else()
  set(brantle_harden_default OFF)
endif()
option(BRANTLE_HARDEN "Build brantle and listener with Debian's hardening flags" ${brantle_harden_default})

include(CheckPIESupported)
check_pie_supported()

# brantle_harden(TARGET...): the flags go on the shipped targets only.
function(brantle_harden)
  if(NOT BRANTLE_HARDEN)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    # A compiler that already defines _FORTIFY_SOURCE would warn about the
    # redefinition, hence -U first.
    target_compile_options(${target} PRIVATE
      -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endforeach()
endfunction()
