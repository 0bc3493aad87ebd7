// The main window's behaviour without pixels: the Start button's states,
// the texts it shows, and the sizes it takes. The FLTK window (window.h)
// only draws what these decide, so they can be tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qs {

// GBK text as UTF-8, for display. A byte sequence that is not GBK comes out
// as "?" and the conversion goes on after it. Returns the empty text only
// for empty input or when the system has no GBK converter.
std::string GbkToUtf8(std::string_view gbk);

// UTF-8 text as GBK, for the system's own rules about typed text. A
// character GBK cannot hold, or a malformed sequence, comes out as "?".
// Returns the empty text only for empty input or when the system has no
// GBK converter.
std::string Utf8ToGbk(std::string_view utf8);

// The help box's text in GBK: the HTTP interface in twelve lines, each
// ended by "\n". Its examples always name port 801. Cannot fail.
std::string HelpText();

// The status line under the controls once the server runs, in GBK:
// "队列 Q   等待消息 W   请求/秒 R" (queues, messages waiting, requests in
// the last second). Cannot fail.
std::string StatusLineText(uint64_t queues, uint64_t waiting, uint64_t requestsPerSecond);

// Requests between two readings of the request counter, which wraps around
// as a signed 32-bit number. Cannot fail.
uint64_t RequestsBetween(int32_t before, int32_t after);

// The outer size the window aims at, frame included, and the smallest
// client area that still shows every control with an 8-pixel margin.
inline constexpr int kOuterWidth = 385;
inline constexpr int kOuterHeight = 250;
inline constexpr int kMinClientWidth = 376;
inline constexpr int kMinClientHeight = 216;

struct Rect {
  int x;
  int y;
  int width;
  int height;
};

// Where the window's frame sits around its client area: the client's
// offset inside the frame and how much wider and higher the frame is. All
// zero without a window manager.
struct FrameExtents {
  int left;
  int top;
  int extraWidth;
  int extraHeight;
};

// The client area, in root coordinates, that puts the window with its
// frame at 385x250, centred on the screen. Negative extents count as none;
// the client never falls below the minimum size (the window then grows
// right and down). Cannot fail.
Rect ClientRectForFrame(const Rect& screen, const FrameExtents& frame);

// States of the Start button. Started is final: the server keeps running
// until the process ends and there is no stop command.
enum class StartState { kInitial, kStarting, kStarted, kFailed };

// What the button shows: its GBK caption and whether it takes clicks.
struct ButtonLook {
  std::string_view caption;
  bool enabled;
};

// The port a Start press uses: the box's GBK text read with TextToInt.
// The number goes to the 16-bit port as it is (its low 16 bits), with no
// range check of our own: "-1" is 65535, "70000" is 4464; text with no
// number gives 0, which the Start command counts as a failed start.
uint16_t PortFromText(std::string_view gbk);

// The Start command: turns a press into one start attempt and moves the
// button through its states. Runs on the window thread only.
class StartCommand {
 public:
  // Starts serving on the port; true when the server listens.
  using StartFunction = std::function<bool(uint16_t port)>;
  // Told every change of the button's look, the short "starting" state
  // (disabled, caption unchanged) included.
  using LookListener = std::function<void(const ButtonLook&)>;

  StartCommand(StartFunction start, LookListener onChange);

  StartState state() const { return state_; }
  // Initially "启动", enabled.
  ButtonLook look() const { return look_; }

  // The button was pressed with portText (GBK) in the port box. Ignored
  // while the button is disabled (starting or started); returns false then.
  // Otherwise disables the button, calls the start function with the port
  // (a text that is no port fails without a call), and ends in started
  // (caption "启动成功", disabled for good) or failed (caption "启动失败",
  // enabled again). Returns true when the press was handled.
  bool OnStartClicked(std::string_view portText);

 private:
  void Enter(StartState next, ButtonLook look);

  StartFunction start_;
  LookListener onChange_;
  StartState state_;
  ButtonLook look_;
};

}  // namespace qs
