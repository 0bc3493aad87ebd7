#include "shell/window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Multiline_Input.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/app.h"
#include "shell/window_logic.h"
#include "support/texts.h"

namespace qs {
namespace {

constexpr int kFontSize = 12;
constexpr int kHelpFontSize = 10;  // all twelve help lines fit the box
constexpr int kFrameChecks = 20;         // give the window manager 2 s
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

bool TraceWanted() {
  const char* value = std::getenv("QS_WINDOW_TRACE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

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
        helpBox_(8, 40, 360, 168) {
    window_.copy_label(GbkToUtf8(texts::kWindowTitle).c_str());
    portLabel_.box(FL_NO_BOX);
    portLabel_.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    portLabel_.copy_label(GbkToUtf8(texts::kPortLabel).c_str());
    portBox_.value("801");
    startButton_.callback(&MainWindow::OnButton, this);
    ShowLook(command_.look());
    helpBox_.textsize(kHelpFontSize);
    helpBox_.value(GbkToUtf8(HelpText()).c_str());
    helpBox_.position(0);  // show the text from its first line
    window_.end();

    window_.size_range(kOuterWidth, kOuterHeight, kOuterWidth, kOuterHeight);
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_xywh(sx, sy, sw, sh, 0);
    window_.position(sx + (sw - kOuterWidth) / 2, sy + (sh - kOuterHeight) / 2);
    window_.callback(&MainWindow::OnClose, this);
  }

  ~MainWindow() { Fl::remove_timeout(&MainWindow::FitFrame, this); }

  void Show() {
    window_.show();
    Fl::add_timeout(kFrameCheckPeriod, &MainWindow::FitFrame, this);
  }

 private:
  bool Start(uint16_t port) {
    if (trace_) {
      std::printf("start on port %u\n", static_cast<unsigned>(port));
      std::fflush(stdout);
    }
    std::string error;
    if (app_.StartServer("0.0.0.0", port, &error)) return true;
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

  // FLTK closes a window on Escape by default; a server window should only
  // close on purpose (close box, window menu, Alt+F4).
  static void OnClose(Fl_Widget* widget, void*) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    widget->hide();
  }

  // The window manager adds its frame only after the window is mapped; once
  // it has, shrink the client area so that frame and all measure 385x250.
  static void FitFrame(void* self) {
    auto* w = static_cast<MainWindow*>(self);
    Fl_Double_Window& win = w->window_;
    const int frameW = win.decorated_w() - win.w();
    const int frameH = win.decorated_h() - win.h();
    if (frameW > 0 || frameH > 0) {
      const ClientSize size = ClientSizeForFrame(frameW, frameH);
      win.size_range(size.width, size.height, size.width, size.height);
      win.size(size.width, size.height);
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
};

}  // namespace

int RunWindow(App& app) {
  // Checked here because FLTK itself would end the process on failure.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "queueserver: no display; use --headless\n");
    return 1;
  }
  fl_open_display(display);
  UseChineseFont();
  FL_NORMAL_SIZE = kFontSize;

  {
    MainWindow window(app);
    window.Show();
    Fl::run();
  }
  app.Shutdown();
  return 0;
}

}  // namespace qs
