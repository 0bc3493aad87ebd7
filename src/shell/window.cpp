#include "shell/window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Multiline_Input.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/dispatcher.h"
#include "shell/app.h"
#include "shell/window_logic.h"
#include "support/defaults.h"
#include "support/texts.h"

namespace qs {
namespace {

constexpr int kFontSize = 12;
constexpr int kHelpFontSize = 10;  // all twelve help lines fit the box
constexpr int kFrameChecks = 20;  // give the window manager 2 s
constexpr double kFrameCheckPeriod = 0.1;

// FLTK draws every glyph from one font and does not fall back, so the
// Chinese labels need a font that has them. Asks fontconfig for the sans
// font it prefers for Simplified Chinese and keeps it only if it really
// holds the characters; returns its family name, or the empty text to keep
// FLTK's default.
std::string FindChineseFontFamily() {
  std::string family;
  FcPattern* pattern =
      FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  if (pattern == nullptr) return family;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return family;
  FcCharSet* charset = nullptr;
  FcChar8* name = nullptr;
  if (FcPatternGetCharSet(match, FC_CHARSET, 0, &charset) == FcResultMatch &&
      FcCharSetHasChar(charset, 0x9AD8) &&  // 高
      FcCharSetHasChar(charset, 0x542F) &&  // 启
      FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) {
    family = reinterpret_cast<const char*>(name);
  }
  FcPatternDestroy(match);
  return family;
}

void UseChineseFont() {
  static std::string regular;  // FLTK keeps the pointer, not a copy
  const std::string family = FindChineseFontFamily();
  if (family.empty()) return;
  regular = " " + family;  // the leading blank means "regular style"
  Fl::set_font(FL_HELVETICA, regular.c_str());
}

Rect ScreenRect() {
  Rect screen{};
  Fl::screen_xywh(screen.x, screen.y, screen.width, screen.height, 0);
  return screen;
}

// Measures the window manager's frame around a top-level window: the frame
// is the window's ancestor just below the root. False when there is none
// (no window manager, or one that draws no frame of its own) or X fails.
bool MeasureFrame(Window client, FrameExtents* extents) {
  Display* display = fl_display;
  Window frame = client;
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, frame, &root, &parent, &children, &count)) {
      return false;
    }
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) break;
    frame = parent;
  }
  if (frame == client) return false;

  XWindowAttributes outer{}, inner{};
  if (!XGetWindowAttributes(display, frame, &outer) ||
      !XGetWindowAttributes(display, client, &inner)) {
    return false;
  }
  int clientX = 0, clientY = 0;
  Window unused = 0;
  XTranslateCoordinates(display, client, outer.root, 0, 0, &clientX, &clientY,
                        &unused);
  // X places a window by the outer corner of its border, but its size
  // leaves the border out; the frame's border is part of the frame.
  const int border = outer.border_width;
  extents->left = clientX - outer.x;
  extents->top = clientY - outer.y;
  extents->extraWidth = outer.width + 2 * border - inner.width;
  extents->extraHeight = outer.height + 2 * border - inner.height;
  return true;
}

// FLTK stores the UTF-8 title in WM_NAME typed as Latin-1, which window
// managers that read only WM_NAME show as mojibake. Rewrites WM_NAME and
// WM_ICON_NAME in a type that holds Chinese (compound text); the UTF-8
// _NET_WM_NAME that current window managers read stays as FLTK set it.
void SetLegacyTitle(Window window, const std::string& utf8) {
  char* list[] = {const_cast<char*>(utf8.c_str())};
  XTextProperty property{};
  if (Xutf8TextListToTextProperty(fl_display, list, 1, XStdICCTextStyle,
                                  &property) != Success) {
    return;
  }
  XSetWMName(fl_display, window, &property);
  XSetWMIconName(fl_display, window, &property);
  XFree(property.value);
}

bool TraceWanted() {
  const char* value = std::getenv("QS_WINDOW_TRACE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// SIGINT and SIGTERM close the window like its close box, so that a
// service manager's stop (or Ctrl+C in a terminal) still ends the process
// gracefully. The handler only writes to a pipe; the window thread reads it
// between events.
int g_stopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  const char byte = 1;
  if (write(g_stopPipe[1], &byte, 1) < 0) {
    // Nothing to do: the pipe is full, so a stop is already pending.
  }
}

class StopSignalsCloseWindow {
 public:
  explicit StopSignalsCloseWindow(Fl_Window* window) {
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      g_stopPipe[0] = g_stopPipe[1] = -1;
      return;  // signals keep their default effect
    }
    Fl::add_fd(g_stopPipe[0], FL_READ, &StopSignalsCloseWindow::OnReadable,
               window);
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
    installed_ = true;
  }

  ~StopSignalsCloseWindow() {
    if (!installed_) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    Fl::remove_fd(g_stopPipe[0]);
    close(g_stopPipe[0]);
    close(g_stopPipe[1]);
    g_stopPipe[0] = g_stopPipe[1] = -1;
  }

  StopSignalsCloseWindow(const StopSignalsCloseWindow&) = delete;
  StopSignalsCloseWindow& operator=(const StopSignalsCloseWindow&) = delete;

 private:
  static void OnReadable(int fd, void* window) {
    char buffer[16];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    static_cast<Fl_Window*>(window)->hide();
  }

  bool installed_ = false;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

class MainWindow {
 public:
  explicit MainWindow(App& app)
      : app_(app),
        trace_(TraceWanted()),
        command_([this](uint16_t port) { return Start(port); },
                 [this](const ButtonLook& look) { ShowLook(look); }),
        window_(kOuterWidth, kOuterHeight),
        portLabel_(8, 8, 32, 24),
        portBox_(40, 8, 56, 24),
        startButton_(104, 8, 56, 24),
        helpBox_(8, 40, 360, 150),
        statusLine_(8, 192, 360, 16) {
    window_.copy_label(GbkToUtf8(texts::kWindowTitle).c_str());
    portLabel_.box(FL_NO_BOX);
    portLabel_.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    portLabel_.copy_label(GbkToUtf8(texts::kPortLabel).c_str());
    portBox_.value(std::to_string(kDefaultPort).c_str());
    startButton_.callback(&MainWindow::OnButton, this);
    ShowLook(command_.look());
    helpBox_.textsize(kHelpFontSize);
    helpBox_.value(GbkToUtf8(HelpText()).c_str());
    helpBox_.position(0);  // show the text from its first line
    statusLine_.box(FL_NO_BOX);
    statusLine_.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    statusLine_.labelsize(kHelpFontSize + 1);
    window_.end();

    const Rect client = ClientRectForFrame(ScreenRect(), FrameExtents{});
    window_.size_range(client.width, client.height, client.width,
                       client.height);
    window_.resize(client.x, client.y, client.width, client.height);
    window_.callback(&MainWindow::OnClose, this);
  }

  ~MainWindow() {
    Fl::remove_timeout(&MainWindow::FitFrame, this);
    Fl::remove_timeout(&MainWindow::RefreshStatus, this);
  }

  Fl_Window* window() { return &window_; }

  void Show() {
    window_.show();
    SetLegacyTitle(fl_xid(&window_), GbkToUtf8(texts::kWindowTitle));
    Fl::add_timeout(kFrameCheckPeriod, &MainWindow::FitFrame, this);
  }

 private:
  bool Start(uint16_t port) {
    if (trace_) {
      std::printf("start on port %u\n", static_cast<unsigned>(port));
      std::fflush(stdout);
    }
    std::string error;
    if (app_.StartServer(std::string(kDefaultBind), port, &error)) {
      requestsBefore_ = RequestCounter.load(std::memory_order_relaxed);
      UpdateStatus();
      Fl::add_timeout(1.0, &MainWindow::RefreshStatus, this);
      return true;
    }
    std::fprintf(stderr, "queueserver: start on port %u failed: %s\n",
                 static_cast<unsigned>(port), error.c_str());
    return false;
  }

  void ShowLook(const ButtonLook& look) {
    const std::string caption = GbkToUtf8(look.caption);
    startButton_.copy_label(caption.c_str());
    if (look.enabled) {
      startButton_.activate();
    } else {
      startButton_.deactivate();
    }
    startButton_.redraw();
    if (trace_) {
      std::printf("button \"%s\" %s\n", caption.c_str(),
                  look.enabled ? "enabled" : "disabled");
      std::fflush(stdout);
    }
  }

  static void OnButton(Fl_Widget*, void* self) {
    auto* w = static_cast<MainWindow*>(self);
    w->command_.OnStartClicked(Utf8ToGbk(w->portBox_.value()));
  }

  // Once the server runs, the status line says each second how many queues
  // there are, how many messages wait in them and how many requests came
  // in the last second.
  static void RefreshStatus(void* self) {
    static_cast<MainWindow*>(self)->UpdateStatus();
    Fl::repeat_timeout(1.0, &MainWindow::RefreshStatus, self);
  }
  void UpdateStatus() {
    const App::Counts counts = app_.QueueCounts();
    const int32_t requests = RequestCounter.load(std::memory_order_relaxed);
    const std::string text = GbkToUtf8(
        StatusLineText(counts.queues, counts.waiting, RequestsBetween(requestsBefore_, requests)));
    requestsBefore_ = requests;
    if (text != statusText_) {
      statusText_ = text;
      statusLine_.copy_label(text.c_str());
      statusLine_.redraw();
      if (trace_) {
        std::printf("status \"%s\"\n", text.c_str());
        std::fflush(stdout);
      }
    }
  }

  // FLTK closes a window on Escape by default; a server window should only
  // close on purpose (close box, window menu, Alt+F4).
  static void OnClose(Fl_Widget* widget, void*) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    widget->hide();
  }

  // The window manager puts its frame around the window only after it is
  // mapped; once it has, move and shrink the client area so that frame and
  // all measure 385x250, centred. Without a window manager nothing changes.
  static void FitFrame(void* self) {
    auto* w = static_cast<MainWindow*>(self);
    Fl_Double_Window& win = w->window_;
    FrameExtents frame{};
    if (win.shown() && MeasureFrame(fl_xid(&win), &frame)) {
      const Rect client = ClientRectForFrame(ScreenRect(), frame);
      win.size_range(client.width, client.height, client.width, client.height);
      win.resize(client.x, client.y, client.width, client.height);
      return;
    }
    if (++w->frameChecks_ < kFrameChecks) {
      Fl::repeat_timeout(kFrameCheckPeriod, &MainWindow::FitFrame, self);
    }
  }

  App& app_;
  const bool trace_;
  int frameChecks_ = 0;
  StartCommand command_;
  // Children are made after the window so that they land inside it, and
  // are destroyed before it.
  Fl_Double_Window window_;
  Fl_Box portLabel_;
  Fl_Input portBox_;
  Fl_Button startButton_;
  Fl_Multiline_Input helpBox_;
  Fl_Box statusLine_;
  std::string statusText_;
  int32_t requestsBefore_ = 0;
};

}  // namespace

bool OpenWindowDisplay() {
  static bool opened = false;
  if (opened) return true;
  // Checked here because FLTK itself would end the process on failure.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "queueserver: no display; use --headless\n");
    return false;
  }
  fl_open_display(display);
  opened = true;
  return true;
}

int RunWindow(App& app) {
  if (!OpenWindowDisplay()) return 1;
  UseChineseFont();
  FL_NORMAL_SIZE = kFontSize;

  {
    MainWindow window(app);
    StopSignalsCloseWindow stopSignals(window.window());
    window.Show();
    Fl::run();
  }
  app.Shutdown();
  return 0;
}

}  // namespace qs
