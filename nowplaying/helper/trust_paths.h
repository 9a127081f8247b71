// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the certificates to trust, by OpenSSL's convention and its built-in defaults.

#include <string>

// Where the certificates to trust are: a bundle (empty for none) and a colon-separated list of
// hashed directories.
struct TrustPaths {
    std::string Bundle;
    std::string Directories;
    bool BundleNamed = false;       // by SSL_CERT_FILE
    bool DirectoriesNamed = false;  // by SSL_CERT_DIR
    std::string DirectoryFault;     // why a directory SSL_CERT_DIR names cannot serve, if one cannot
};

// OpenSSL's convention, with the defaults the OpenSSL in use was built with: SSL_CERT_FILE
// names a bundle read instead of the default one, and SSL_CERT_DIR a list of hashed
// directories read instead of the default one. A hashed default directory holds the system's
// roots and is looked up lazily, where loading the default bundle costs ~35 ms; so the bundle
// is read only where the directory has no hashes (Fedora's /etc/pki/tls/cert.pem). A named
// directory that cannot be read, or holds no hashed names, is noted, for OpenSSL would only
// find no root in it. Read once, as the helper starts, and the same from then on: the sandbox
// grants reading them, and later changes the working directory that a relative path was
// relative to.
TrustPaths trustPaths();
