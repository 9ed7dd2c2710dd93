// Murelin's own certificate authority on its pages: the section of the about and customize
// pages that offers the authority's certificate for download, with its fingerprint and short
// steps for trusting it on a phone or computer, and the download itself
// (GET /certificate-authority.crt). Once a device trusts the authority it trusts every
// certificate the listener gets later, and browsers install Murelin as an app there.
//
// Both answer only while the generated certificate is in use (network access on and no
// certificate of the user's own). On the network listener they need a sign-in, as every page.
#pragma once

#include <string>

#include "web/messages.h"

namespace murelin::handlers {

inline constexpr const char* AUTHORITY_PATH = "/certificate-authority.crt";

// The section's HTML, or "" when no authority of Murelin's is in use.
std::string authority_section();

// The authority's certificate as PEM (application/x-x509-ca-cert, which phones open as a
// certificate to install), or 404 when none is in use.
Response handle_authority_download();

}  // namespace murelin::handlers
