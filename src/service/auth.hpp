#pragma once
// The bearer token that writes need (and, off loopback, every request): read from the token file,
// or made there when the file is missing: 32 random bytes in hexadecimal, mode 0600. The token is
// never logged; only its file's path is told. A file found there is taken only as ssh takes a key:
// a regular file of the service's own user that nobody else may read or write, holding at least
// 32 characters.
#include <optional>
#include <string>
#include <string_view>

namespace okavin::service {

struct TokenFile {
  std::string token;
  bool created = false;
};

// Why no token could be had. `refused`: the file is there but unfit to hold the secret (a FIFO, a
// device, a folder, a link, another user's, open to others, too short), or its folder does not
// exist: a setting refused at start rather than a fault.
struct TokenFailure {
  std::string why;
  bool refused = false;
};

// Reads `path`, or creates it with a new token. Only with `make_folders` (the default place, as the
// XDG base directories ask) are missing folders made, 0700; a path given names a folder that exists.
std::optional<TokenFile> load_or_create_token(const std::string& path, bool make_folders, TokenFailure& failure);

// The broker's password from `path`: the file taken as the token file is (its own user's or root's,
// as a systemd credential is; nobody else's to read or write; no link, FIFO or device), one line of
// at most 1024 bytes, its line ending not part of it. Never logged.
std::optional<std::string> read_password_file(const std::string& path, TokenFailure& failure);

// Where the token lives when --token-file is not given: $STATE_DIRECTORY (systemd's StateDirectory),
// else $XDG_STATE_HOME/okavin, else ~/.local/state/okavin; "token" there. Empty when none is known.
std::string default_token_path();

// True when the header is "Bearer " and the token; the comparison takes the same time wherever the
// two differ.
bool bearer_matches(std::string_view authorization, std::string_view token);

// True for 127.0.0.0/8, ::1 and localhost.
bool is_loopback(const std::string& host);

}  // namespace okavin::service
