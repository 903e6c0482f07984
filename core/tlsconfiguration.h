#pragma once

namespace KesHelper {

// Start-up: every later outgoing TLS connection of the process is to trust the system's root
// certificates plus those of the bundle named by KESTROVIA_HELPER_CA_CERTIFICATES. The bundle is
// read now; the system's roots only by ensureDefaultCaCertificates().
void installDefaultCaCertificates();

// Before an outgoing request: puts the roots of installDefaultCaCertificates() in place, once.
// Does nothing in a process that never called it (tests that set their own roots).
void ensureDefaultCaCertificates();

} // namespace KesHelper
