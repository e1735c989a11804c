# The hardening flags Debian builds its packages with (dpkg-buildflags with
# hardening=+all): stack protector, fortified libc calls, read-only relocations
# and immediate binding. Position-independent executables are the compiler's
# default on Debian. Left out of the sanitizer builds, whose interceptors and
# the fortified calls get in each other's way.
if(NOT QOR99_SANITIZE AND NOT QOR99_TSAN)
  target_compile_options(qor99_options INTERFACE -fstack-protector-strong
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  target_link_options(qor99_options INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
