// Murelin's own certificate authority: made once per machine, it signs the network listener's
// certificate, so a phone that trusts the authority trusts every listener certificate made
// later (a new address or host name) without another warning, and can install the web app
// (browsers install apps only from origins whose certificate they trust).
//
// The authority can sign for this machine only: a critical name-constraints extension permits
// just the host names it was made for (and names below them) and the local networks of its
// addresses (/24 for IPv4, /64 for IPv6: a new address from the same router needs no new
// authority), so a stolen authority key is no key to other sites. ECDSA P-256, ten years, CA
// with path length 0.
//
// Failures throw std::runtime_error with a text for the user. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace murelin::gateway {

struct AuthorityFiles {
  std::filesystem::path certificate;  // PEM, for devices to download and trust
  std::filesystem::path key;          // PEM, mode 0600
};

// Writes a new authority permitted to sign for names (host names, and the local networks of IP
// address literals) to files.certificate and its key to files.key (mode 0600), creating their
// directory (mode 0700).
void make_certificate_authority(const AuthorityFiles& files, const std::vector<std::string>& names);

// Writes a listener certificate for names (subject alternative names; two years; server
// authentication) signed by the authority in authority, to certificate and key (mode 0600).
void make_signed_certificate(const std::filesystem::path& certificate, const std::filesystem::path& key,
                             const AuthorityFiles& authority, const std::vector<std::string>& names);

// True when every name lies inside the authority's permitted names (a host name equal to or
// below a permitted one, an address inside a permitted range). False when the file cannot be
// read or holds no name constraints.
bool authority_permits(const std::filesystem::path& authority_certificate, const std::vector<std::string>& names);

// True when the certificate's signature verifies with the authority's key. False when either
// file cannot be read.
bool is_signed_by(const std::filesystem::path& certificate, const std::filesystem::path& authority_certificate);

}  // namespace murelin::gateway
