// Who may read the files Murelin keeps. The data directory holds the password's hash, the
// digests of every token and session, the mesh identity and the TLS keys: none of it is for the
// machine's other accounts. Folders there are 0700 and files 0600; only a public certificate
// (a PEM file holding certificates and nothing else) may be readable by others, at most 0644.
//
// Pure file-system work on the calling thread; thread-safe as far as the umask is (it is
// process-wide, so keep_new_files_private belongs at the start of main, before any thread).
#pragma once

#include <filesystem>
#include <string>

namespace murelin {

// Sets the process's umask to 077, so that every file and folder the process makes from now on
// is readable by its own account only, whatever umask it was started under.
void keep_new_files_private();

// What tighten_private_tree changed.
struct TightenedModes {
  int folders = 0;  // set to 0700
  int files = 0;    // set to 0600 (or a certificate's group and other write bits removed)
  bool operator==(const TightenedModes&) const = default;
};

// Sets root and every folder below it to 0700 and every regular file to 0600, except public
// certificates, whose mode only loses what 0644 does not allow. Symbolic links are neither
// followed nor changed. A root that does not exist changes nothing. An entry that cannot be
// read or changed (another account's file) is skipped: tightening never stops a start.
TightenedModes tighten_private_tree(const std::filesystem::path& root);

// The one line that reports a tightening of root ("Permissions of ... tightened: ..."), or ""
// when nothing changed.
std::string tightened_line(const std::filesystem::path& root, const TightenedModes& changed);

// True when the file holds PEM certificates and nothing else (no key of any kind).
bool is_public_certificate_file(const std::filesystem::path& file);

}  // namespace murelin
