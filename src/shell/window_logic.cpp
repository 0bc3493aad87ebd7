#include "shell/window_logic.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "shell/text_to_int.h"
#include "support/texts.h"

namespace qs {
namespace {

// Byte count of the UTF-8 sequence a lead byte starts; 1 for a byte that
// cannot start one, so that a bad byte is skipped on its own.
std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Converts with iconv, writing "?" for whatever cannot be converted and
// going on after it. fromUtf8 decides how much a bad sequence spans.
std::string Convert(std::string_view in, const char* to, const char* from,
                    bool fromUtf8) {
  if (in.empty()) return {};
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};

  std::string out;
  char buffer[256];
  char* src = const_cast<char*>(in.data());  // iconv's signature; not written
  std::size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ (not convertible here) or EINVAL (cut off at the end).
    out.push_back('?');
    const std::size_t skip =
        fromUtf8 ? Utf8SequenceLength(static_cast<unsigned char>(*src)) : 1;
    const std::size_t step = std::min(skip, srcLeft);
    src += step;
    srcLeft -= step;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  return Convert(gbk, "UTF-8", "GBK", false);
}

std::string Utf8ToGbk(std::string_view utf8) {
  return Convert(utf8, "GBK", "UTF-8", true);
}

std::string HelpText() {
  const std::string_view lines[] = {
      texts::kHelpHeading,
      texts::kHelpPut,
      "http://127.0.0.1:801/type=put&name=test&data=testdata",
      "",
      texts::kHelpGet,
      "http://127.0.0.1:801/type=get&name=test",
      "",
      texts::kHelpSee,
      "http://127.0.0.1:801/type=see&name=test",
      "",
      texts::kHelpDel,
      "http://127.0.0.1:801/type=del&name=test",
  };
  std::string text;
  for (std::string_view line : lines) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

Rect ClientRectForFrame(const Rect& screen, const FrameExtents& frame) {
  const int left = std::max(frame.left, 0);
  const int top = std::max(frame.top, 0);
  const int width = std::max(kOuterWidth - std::max(frame.extraWidth, 0),
                             kMinClientWidth);
  const int height = std::max(kOuterHeight - std::max(frame.extraHeight, 0),
                              kMinClientHeight);
  return {screen.x + (screen.width - kOuterWidth) / 2 + left,
          screen.y + (screen.height - kOuterHeight) / 2 + top, width, height};
}

uint16_t PortFromText(std::string_view gbk) {
  return static_cast<uint16_t>(TextToInt(gbk));
}

StartCommand::StartCommand(StartFunction start, LookListener onChange)
    : start_(std::move(start)),
      onChange_(std::move(onChange)),
      state_(StartState::kInitial),
      look_{texts::kStartCaption, true} {}

bool StartCommand::OnStartClicked(std::string_view portText) {
  if (!look_.enabled) return false;
  // While starting, the button keeps the caption it had when pressed.
  Enter(StartState::kStarting, {look_.caption, false});

  // Port 0 would make the listener pick a port of its own that the user
  // never learns, so the window's start refuses it.
  const uint16_t port = PortFromText(portText);
  const bool started = port != 0 && start_ && start_(port);
  if (started) {
    Enter(StartState::kStarted, {texts::kStartSucceeded, false});
  } else {
    Enter(StartState::kFailed, {texts::kStartFailed, true});
  }
  return true;
}

void StartCommand::Enter(StartState next, ButtonLook look) {
  state_ = next;
  look_ = look;
  if (onChange_) onChange_(look_);
}

}  // namespace qs

namespace qs {

std::string StatusLineText(uint64_t queues, uint64_t waiting, uint64_t requestsPerSecond) {
  std::string text(texts::kStatusQueues);
  text += ' ' + std::to_string(queues) + "   ";
  text += texts::kStatusWaiting;
  text += ' ' + std::to_string(waiting) + "   ";
  text += texts::kStatusRate;
  text += ' ' + std::to_string(requestsPerSecond);
  return text;
}

uint64_t RequestsBetween(int32_t before, int32_t after) {
  return static_cast<uint32_t>(static_cast<uint32_t>(after) - static_cast<uint32_t>(before));
}

}  // namespace qs
