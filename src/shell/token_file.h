// The file that holds the shared secret of --auth-token-file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/access_token.h"

namespace qs {

// The longest secret a token file may hold.
inline constexpr std::size_t kMaxTokenBytes = 4096;

// Reads the secret from the file at `path`: its whole content less one
// line end at its very end ("\n" or "\r\n"). Nothing else is trimmed: what
// remains must be 1 to kMaxTokenBytes bytes of visible ASCII (0x21 to 0x7E)
// other than "&", "?" and "#" (which could not travel in a path), so a
// blank, a tab or a second line end anywhere refuses the file rather than
// being guessed at. Refused too: a file that cannot be opened or read, that
// is not a regular file, or whose mode lets group or others read or write
// it (mode & 077). On refusal returns null with a one-line reason in
// *error that names the file but never shows its content. The bytes read
// are wiped from memory once the token holds them.
std::shared_ptr<const AccessToken> ReadTokenFile(const std::string& path, std::string* error);

}  // namespace qs
