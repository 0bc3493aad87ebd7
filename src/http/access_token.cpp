#include "http/access_token.h"

#include <string.h>

#include <cstring>

namespace qs {
namespace {

constexpr std::string_view kBearer = "bearer";
constexpr std::string_view kPathPair = "auth=";

bool IsLeadByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = LowerAscii(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// The next byte of percent-encoded `text` at `*pos`, which moves past it.
// False for a "%" not followed by two hex digits (the "%" is then taken as
// it is).
bool NextDecoded(std::string_view text, std::size_t* pos, char* byte) {
  const char c = text[*pos];
  if (c != '%') {
    *byte = c;
    ++*pos;
    return true;
  }
  const int high = *pos + 2 < text.size() ? HexValue(text[*pos + 1]) : -1;
  const int low = high >= 0 ? HexValue(text[*pos + 2]) : -1;
  if (low < 0) {
    *byte = c;
    ++*pos;
    return false;
  }
  *byte = static_cast<char>(high * 16 + low);
  *pos += 3;
  return true;
}

// Whether percent-encoded `encoded` decodes to `plain`.
bool DecodesTo(std::string_view encoded, std::string_view plain) {
  std::size_t pos = 0;
  std::size_t at = 0;
  while (pos < encoded.size()) {
    char c = 0;
    if (!NextDecoded(encoded, &pos, &c) || at >= plain.size() || plain[at] != c) return false;
    ++at;
  }
  return at == plain.size();
}

}  // namespace

AccessToken::AccessToken(std::string_view secret)
    : bytes_(new char[secret.size()]), size_(secret.size()) {
  std::memcpy(bytes_.get(), secret.data(), secret.size());
}

AccessToken::~AccessToken() { ::explicit_bzero(bytes_.get(), size_); }

bool AccessToken::Matches(std::string_view candidate) const {
  if (size_ == 0) return false;
  // Differences are gathered, never acted on, until every byte has been
  // seen. A candidate of another length is compared against the secret
  // repeated, so its length shows in the result and nowhere else.
  volatile unsigned char difference = candidate.size() == size_ ? 0 : 1;
  std::size_t at = 0;
  for (const char c : candidate) {
    difference = difference | static_cast<unsigned char>(c ^ bytes_[at]);
    at = at + 1 == size_ ? 0 : at + 1;
  }
  return difference == 0;
}

bool AccessToken::MatchesEncoded(std::string_view encoded) const {
  if (size_ == 0) return false;
  // As Matches, on the decoded bytes.
  volatile unsigned char difference = 0;
  bool broken = false;
  std::size_t decodedSize = 0;
  std::size_t at = 0;
  std::size_t pos = 0;
  while (pos < encoded.size()) {
    char c = 0;
    broken = !NextDecoded(encoded, &pos, &c) || broken;
    difference = difference | static_cast<unsigned char>(c ^ bytes_[at]);
    at = at + 1 == size_ ? 0 : at + 1;
    ++decodedSize;
  }
  return difference == 0 && decodedSize == size_ && !broken;
}

bool AccessToken::MatchesQuery(std::string_view query) const {
  bool matched = false;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && DecodesTo(piece.substr(0, eq), "auth")) {
      matched = MatchesEncoded(piece.substr(eq + 1)) || matched;
    }
    if (amp == std::string_view::npos) return matched;
    query.remove_prefix(amp + 1);
  }
}

std::string_view AccessToken::TargetQuery(std::string_view target) {
  const std::size_t mark = target.find_first_of("?#");
  if (mark == std::string_view::npos || target[mark] != '?') return {};
  const std::string_view query = target.substr(mark + 1);
  return query.substr(0, query.find('#'));
}

bool AccessToken::MatchesAuthorization(std::string_view value) const {
  if (value.size() <= kBearer.size() || value[kBearer.size()] != ' ') return false;
  for (std::size_t i = 0; i < kBearer.size(); ++i) {
    if (LowerAscii(value[i]) != kBearer[i]) return false;
  }
  const std::size_t secretStart = value.find_first_not_of(' ', kBearer.size());
  if (secretStart == std::string_view::npos) return false;
  return Matches(value.substr(secretStart));
}

bool AccessToken::TakeFromPath(std::string& path) const {
  if (path.empty() || path.front() != '/') return false;
  bool matched = false;
  // Pieces are copied down over the ones taken out: `kept` is the end of
  // what stays, `start` the beginning of the piece being looked at.
  std::size_t kept = 1;
  std::size_t start = 1;
  bool firstKept = true;
  const std::size_t size = path.size();
  auto finishPiece = [&](std::size_t end) {
    const std::string_view piece(path.data() + start, end - start);
    if (piece.starts_with(kPathPair)) {
      // Evaluated for every pair, so a right one among wrong ones takes as
      // long as a wrong one.
      matched = Matches(piece.substr(kPathPair.size())) || matched;
      return;
    }
    if (!firstKept) path[kept++] = '&';
    firstKept = false;
    std::memmove(path.data() + kept, piece.data(), piece.size());  // kept <= start
    kept += piece.size();
  };
  std::size_t pos = 1;
  while (pos < size) {
    if (path[pos] == '&') {
      finishPiece(pos);
      start = ++pos;
    } else if (IsLeadByte(path[pos]) && pos + 1 < size) {
      pos += 2;  // the trail byte never separates
    } else {
      ++pos;
    }
  }
  // The last piece, also when it is empty after a trailing "&".
  if (size > 1) finishPiece(size);
  path.resize(kept);
  return matched;
}

}  // namespace qs
