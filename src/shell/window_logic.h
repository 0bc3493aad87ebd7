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

// The outer size the window aims at, frame included, and the smallest
// client area that still shows every control with an 8-pixel margin.
inline constexpr int kOuterWidth = 385;
inline constexpr int kOuterHeight = 250;
inline constexpr int kMinClientWidth = 376;
inline constexpr int kMinClientHeight = 216;

struct ClientSize {
  int width;
  int height;
};

// The client area that makes the outer size 385x250 when the window
// manager adds frameWidth (left + right borders) and frameHeight (title bar
// + borders). Negative extents count as none; the result never falls below
// the minimum client size. Cannot fail.
ClientSize ClientSizeForFrame(int frameWidth, int frameHeight);

// States of the Start button. Started is final: the server keeps running
// until the process ends and there is no stop command.
enum class StartState { kInitial, kStarting, kStarted, kFailed };

// What the button shows: its GBK caption and whether it takes clicks.
struct ButtonLook {
  std::string_view caption;
  bool enabled;
};

// The port a Start press uses: the box's GBK text read with TextToInt.
// Returns 0 when that number is not a port (outside 1..65535), so that
// text such as "abc" or "70000" can never start a server on a port the
// user did not ask for.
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
