# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all): fortified
# libc calls, stack protection, full RELRO and immediate binding. Release builds only: the
# fortified calls need optimisation, and the sanitizers replace them.
include(CheckCXXCompilerFlag)
if(NOT NORVANE_SANITIZE)
  set(norvane_hardening -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "have${flag}" have_flag)
    check_cxx_compiler_flag(${flag} ${have_flag})
    if(${have_flag})
      list(APPEND norvane_hardening ${flag})
    endif()
  endforeach()
  foreach(flag IN LISTS norvane_hardening)
    add_compile_options($<$<CONFIG:Release>:${flag}>)
  endforeach()
  add_link_options($<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)
endif()
