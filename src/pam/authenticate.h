// The work of pam_sm_authenticate: sign a local user in through the QOR-99
// service's sign-in approval.
//
// 1. Read the configuration (module arguments, the configuration file) and
//    the mapping file; both must be trusted files (trusted_file.h). A refused
//    configuration fails the login (PAM_AUTH_ERR) and the log says why.
// 2. Map the PAM user to a QOR-99 username. An unmapped user gets
//    PAM_USER_UNKNOWN at once, without a request to the service.
// 3. Open a sign-in (POST /api/auth/init) with the username, server_addr and
//    server_id; show its link, a QR code of it and the prompt to press Enter.
// 4. Once the user answers, ask the status once (the time the code has
//    left), then look for the result every 2 seconds, for no longer than
//    the code lives and `timeout=` allows.
// 5. An approval for exactly the mapped username is PAM_SUCCESS. Anything
//    else (expired, cancelled, another username, a network or TLS error, an
//    answer that does not read) is PAM_AUTH_ERR with one line for the user and
//    one for the log. A sign-in still open when the module gives up (time
//    out, failed conversation, an error, a signal that ends the login) is
//    cancelled at the service.
//
// The module keeps no state between calls, starts no thread or process,
// installs no signal handler and writes nothing to standard output or error.
// No sign-in code, link, secret or token is logged.
#pragma once

#include <security/pam_modules.h>

namespace qor99::pam {

// The PAM status of one authentication (pam_sm_authenticate's arguments).
int Authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv);

}  // namespace qor99::pam
