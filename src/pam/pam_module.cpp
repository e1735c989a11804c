// The entry points of pam_qor99.so, the only symbols it exports (see
// pam_qor99.map). Nothing unwinds into the application: an exception from
// below ends the authentication as a failure.
#include <security/pam_modules.h>

#include "pam/authenticate.h"

extern "C" {

// NOLINTNEXTLINE(readability-identifier-naming): the name PAM looks up
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh,
                                                                          int flags, int argc,
                                                                          const char** argv) {
  try {
    return qor99::pam::Authenticate(pamh, flags, argc, argv);
  } catch (...) {
    return PAM_AUTH_ERR;
  }
}

// No credentials to establish: the sign-in proves who the user is, nothing more.
// NOLINTNEXTLINE(readability-identifier-naming): the name PAM looks up
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t* /*pamh*/,
                                                                     int /*flags*/, int /*argc*/,
                                                                     const char** /*argv*/) {
  return PAM_SUCCESS;
}

}  // extern "C"
