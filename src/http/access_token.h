// The shared secret a client shows to be served, when the server is started
// with one. It comes either in an "Authorization: Bearer SECRET" header or
// as an "auth=SECRET" pair in the path; the pair is taken out of the path
// before anything else sees it, so a secret never becomes a queue name,
// message data or a piece of an echo line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qs {

class AccessToken {
 public:
  // Copies `secret` (not empty) into storage of its own, which is wiped
  // when the token is destroyed; the caller wipes its own copy.
  explicit AccessToken(std::string_view secret);
  ~AccessToken();
  AccessToken(const AccessToken&) = delete;
  AccessToken& operator=(const AccessToken&) = delete;

  // Whether `candidate` is the secret. Every byte of the candidate is
  // looked at whatever the outcome, so the time taken depends on the
  // candidate's length only, not on where it first differs or on the
  // secret's length. Cannot fail.
  bool Matches(std::string_view candidate) const;

  // Whether the value of an Authorization header field carries the secret:
  // the scheme "Bearer" in any mix of case, one or more spaces, then the
  // secret and nothing else (the field value arrives with surrounding
  // blanks already trimmed). Cannot fail.
  bool MatchesAuthorization(std::string_view value) const;

  // Takes every "auth=..." pair out of a request path and tells whether one
  // of them carried the secret. The path is split at "&" as the parameters
  // are (a byte of 0x80 or above takes the next byte with it, so an "&" in
  // that position separates nothing); a piece is a pair to take out when it
  // begins with "auth=", for the first piece right after the path's leading
  // "/". The rest stays byte for byte, joined by "&" as before, the leading
  // "/" included: "/auth=S&type=get&name=q" becomes "/type=get&name=q", and
  // "/auth=S" becomes "/". Works in place; cannot fail.
  bool TakeFromPath(std::string& path) const;

  // Whether an "auth" parameter of a URL query (what follows the "?" of a
  // request target, without it) carries the secret. The query is split at
  // "&", each piece at its first "="; names and values are percent-decoded
  // ("%XX"; "+" stays "+") before they are compared, and a value with a
  // broken escape matches nothing. Every "auth" parameter is compared, also
  // after one has matched. Cannot fail.
  bool MatchesQuery(std::string_view query) const;

  // The query of an origin-form request target "/p?q#f": "q"; empty when
  // there is none (a "#" before any "?" ends the target). Cannot fail.
  static std::string_view TargetQuery(std::string_view target);

 private:
  // Matches for a percent-encoded candidate.
  bool MatchesEncoded(std::string_view encoded) const;

  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

}  // namespace qs
