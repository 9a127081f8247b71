// SPDX-License-Identifier: MIT
// In the helper: where the system's roots and the user's certificates are found.

#include "nowplaying/helper/trust_paths.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

// OpenSSL's hashed names: eight hex digits, a dot and a number, as openssl rehash and
// update-ca-certificates leave them.
bool isHashName(std::string_view name)
{
    const auto dot = name.find('.');
    if (dot != 8 || name.size() == 9)
        return false;
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(name.begin(), name.begin() + 8, isHex) && std::all_of(name.begin() + 9, name.end(), isDigit);
}

bool isHashedDirectory(const char* path)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error))
        if (isHashName(entry->path().filename().native()))
            return true;
    return false;
}

}  // namespace

TrustPaths trustPaths()
{
    const char* bundle = std::getenv(X509_get_default_cert_file_env());
    const char* directories = std::getenv(X509_get_default_cert_dir_env());
    TrustPaths paths;
    paths.Directories = directories && *directories ? directories : X509_get_default_cert_dir();
    if (bundle && *bundle)
        paths.Bundle = bundle;
    else if (!isHashedDirectory(X509_get_default_cert_dir()) && access(X509_get_default_cert_file(), R_OK) == 0)
        paths.Bundle = X509_get_default_cert_file();
    return paths;
}
