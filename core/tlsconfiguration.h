#pragma once

namespace KesHelper {

// Makes every later outgoing TLS connection of the process trust the system's root certificates
// plus those of the bundle named by KESTROVIA_HELPER_CA_CERTIFICATES.
void installDefaultCaCertificates();

} // namespace KesHelper
