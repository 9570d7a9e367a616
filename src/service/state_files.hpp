#pragma once
// The service's own files (the token, the database) are made only in a folder that exists: a path
// with a typing error in its folder fails at start instead of growing a tree of folders nobody
// looks in.
#include <optional>
#include <string>

namespace okavin::service {

// The folder a file of `path` is in: "." for a bare name, "/" for one at the top.
std::string folder_of(const std::string& path);

// `path` with the links of its folder resolved and its last component as given: under systemd's
// DynamicUser=yes the state directory /var/lib/okavin is a link to private/okavin, and a file is
// then opened through the folder it leads to, while a link in the file's own place can still be
// refused by O_NOFOLLOW. None, with `error` saying why, when the folder does not exist or is no
// folder, or the path ends in a slash.
std::optional<std::string> in_existing_folder(const std::string& path, std::string& error);

}  // namespace okavin::service
