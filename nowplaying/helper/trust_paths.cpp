// SPDX-License-Identifier: MIT
// In the helper: where the system's roots and the user's certificates are found.

#include "trust_paths.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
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

// Why the directory cannot serve OpenSSL's lookup by hashed names, or empty when it can.
std::string directoryFault(const std::string& path)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error))
        if (isHashName(entry->path().filename().native()))
            return {};
    if (error)
        return error.message();
    return "no certificates under hashed names (openssl rehash makes them)";
}

bool isHashedDirectory(const char* path)
{
    return directoryFault(path).empty();
}

// The first fault among the directories of the list, each named where the list has more than one.
std::string listFault(std::string_view list)
{
    const bool several = list.find(':') != std::string_view::npos;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string directory(list.substr(start, end - start));
        start = end + 1;
        if (directory.empty())
            continue;
        if (std::string fault = directoryFault(directory); !fault.empty())
            return several ? directory + ": " + fault : fault;
    }
    return {};
}

// OpenSSL opens a relative path from the working directory, which the helper's sandbox
// changes to /: made absolute first, it names the same file.
std::string absolute(std::string_view path)
{
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(std::filesystem::path(path), error);
    return error ? std::string(path) : whole.string();
}

std::string absoluteList(std::string_view list)
{
    std::string whole;
    for (std::string_view rest = list; !rest.empty();) {
        const auto colon = rest.find(':');
        const std::string_view item = rest.substr(0, colon);
        if (!whole.empty())
            whole += ':';
        if (!item.empty())
            whole += absolute(item);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return whole;
}

TrustPaths readTrustPaths()
{
    const char* bundle = std::getenv(X509_get_default_cert_file_env());
    const char* directories = std::getenv(X509_get_default_cert_dir_env());
    TrustPaths paths;
    paths.DirectoriesNamed = directories && *directories;
    paths.Directories = paths.DirectoriesNamed ? absoluteList(directories) : X509_get_default_cert_dir();
    if (paths.DirectoriesNamed)
        paths.DirectoryFault = listFault(directories);
    paths.BundleNamed = bundle && *bundle;
    if (paths.BundleNamed)
        paths.Bundle = absolute(bundle);
    else if (!isHashedDirectory(X509_get_default_cert_dir()) && access(X509_get_default_cert_file(), R_OK) == 0)
        paths.Bundle = X509_get_default_cert_file();
    return paths;
}

}  // namespace

TrustPaths trustPaths()
{
    static const TrustPaths paths = readTrustPaths();
    return paths;
}
