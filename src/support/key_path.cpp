/*
 * Splits a key into its steps on demand. The constructor strips the prefix and decides whether the
 * key is a path. Next then hands out one plain name, or a first name followed by steps that each
 * begin with "." (ScanName) or "[" (ScanIndex). A refusal sets both done_ and refused_, so every
 * later call returns false.
 */
#include "support/key_path.h"

#include <algorithm>

#include "support/gbk.h"

namespace qs {

KeySteps::KeySteps(std::string_view key) {
  if (key.substr(0, 4) == "////") {
    // "////x.y" keeps "//x.y" as one plain name.
    text_ = key.substr(2);
  } else if (key.substr(0, 2) == "//") {
    text_ = key.substr(2);
    isPath_ = true;
  } else {
    text_ = key;
  }
}

bool KeySteps::Next(KeyStep* step) {
  if (done_) return false;
  if (!isPath_) {
    done_ = true;
    *step = KeyStep{false, text_, 0};
    return true;
  }
  if (stepCount_ == 0) {
    ++stepCount_;
    *step = KeyStep{false, ScanName(), 0};
    return true;
  }
  if (pos_ >= text_.size()) {
    done_ = true;
    return false;
  }
  // Reached only with text left, so a 513th step is refused rather than yielded.
  if (stepCount_ == kMaxKeySteps) {
    done_ = refused_ = true;
    return false;
  }
  ++stepCount_;
  if (text_[pos_] == '.') {
    ++pos_;
    *step = KeyStep{false, ScanName(), 0};
    return true;
  }
  if (text_[pos_] == '[' && ScanIndex(step)) return true;
  // "[" without "digits]", or text right after "]".
  done_ = refused_ = true;
  return false;
}

// A name runs to the next "." or "[" that begins a character.
std::string_view KeySteps::ScanName() {
  const size_t start = pos_;
  const auto isStepStart = [](char c) { return c == '.' || c == '['; };
  // The min keeps pos_ at the end of the text when no separator follows.
  pos_ = std::min(FindSingleByteChar(text_, pos_, isStepStart), text_.size());
  return text_.substr(start, pos_ - start);
}

// "[n]" with 1 to 9 digits and n >= 1.
bool KeySteps::ScanIndex(KeyStep* step) {
  size_t p = pos_ + 1;
  uint32_t n = 0;
  int digits = 0;
  // A tenth digit is read only so that the check below refuses the over-long index.
  while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9' && digits < 10) {
    n = n * 10 + static_cast<uint32_t>(text_[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || digits > 9 || n == 0 || p >= text_.size() || text_[p] != ']') return false;
  pos_ = p + 1;
  *step = KeyStep{true, {}, n};
  return true;
}

}  // namespace qs
