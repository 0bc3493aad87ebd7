/*
 * Tests the window's pixel-free logic with GoogleTest: text conversion, the help and status texts,
 * the client rectangle, port parsing and the Start command's states. The texts from
 * support/texts.h are GBK, so they are compared after GbkToUtf8, or UTF-8 literals are run through
 * Utf8ToGbk. The StartCommand tests use a fixture whose callbacks record every port tried and
 * every look shown, then compare those records in order.
 */
#include "shell/window_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/texts.h"

namespace qs {
namespace {

TEST(TextConversion, GbkAndUtf8RoundTrip) {
  EXPECT_EQ(GbkToUtf8(texts::kWindowTitle), "高性能消息队列server");
  EXPECT_EQ(GbkToUtf8(texts::kStartFailed), "启动失败");
  EXPECT_EQ(Utf8ToGbk("８０８０"), "\xA3\xB8\xA3\xB0\xA3\xB8\xA3\xB0");
  EXPECT_EQ(Utf8ToGbk("\u3000" "801"), "\xA1\xA1" "801");
  EXPECT_EQ(Utf8ToGbk("端口:"), texts::kPortLabel);
  EXPECT_EQ(GbkToUtf8(""), "");
  EXPECT_EQ(Utf8ToGbk(""), "");
}

TEST(TextConversion, WhatCannotBeConvertedBecomesAQuestionMark) {
  // A character GBK lacks, a malformed sequence, and one cut off at the
  // end: each becomes "?" and the text after it survives.
  EXPECT_EQ(Utf8ToGbk("80\U0001F600" "1"), "80?1");
  // \xFF cannot start a UTF-8 sequence, so Utf8SequenceLength gives 1 and only that byte is
  // skipped before "1".
  EXPECT_EQ(Utf8ToGbk("80\xFF" "1"), "80?1");
  // The lead byte announces three bytes but only two remain, so the skip is clipped to srcLeft and
  // both bytes become a single "?".
  EXPECT_EQ(Utf8ToGbk("801\xE5\x90"), "801?");
  // In the GBK direction each bad spot skips exactly one byte, so the lone trailing byte gives one
  // "?".
  EXPECT_EQ(GbkToUtf8("a\xB6"), "a?");
  EXPECT_EQ(GbkToUtf8("\xFF" "b"), "?b");
}

TEST(HelpText, TwelveLinesEachEndedAndNamingPort801) {
  const std::string expected =
      "HTTP接口:\n"
      "入队列:\n"
      "http://127.0.0.1:801/type=put&name=test&data=testdata\n"
      "\n"
      "出队列:\n"
      "http://127.0.0.1:801/type=get&name=test\n"
      "\n"
      "查看队列:\n"
      "http://127.0.0.1:801/type=see&name=test\n"
      "\n"
      "删除队列:\n"
      "http://127.0.0.1:801/type=del&name=test\n";
  // HelpText is GBK, so it is compared after conversion, including the newline that ends the last
  // line.
  EXPECT_EQ(GbkToUtf8(HelpText()), expected);
}

// The client origin is the centred 385x250 origin plus the frame offset, and the frame's extra
// size comes off the client: on 1024x768, x = (1024-385)/2 = 319 and y = (768-250)/2 = 259, so
// offset 2,29 with 4x31 extra gives 321,288 and 381x219.
TEST(ClientRectForFrame, FrameAndAllMeasure385x250CentredOnTheScreen) {
  const Rect screen{0, 0, 1024, 768};
  struct Case {
    const char* name;
    Rect screen;
    FrameExtents frame;
    Rect client;
  } const cases[] = {
      {"no window manager", screen, {0, 0, 0, 0}, {319, 259, 385, 250}},
      {"title bar and borders", screen, {2, 29, 4, 31}, {321, 288, 381, 219}},
      {"thick frame: exactly the minimum", screen, {8, 31, 9, 34},
       {327, 290, 376, 216}},
      {"thicker still: the controls stay visible", screen, {20, 40, 40, 80},
       {339, 299, 376, 216}},
      {"nonsense extents count as none", screen, {-3, -5, -3, -5},
       {319, 259, 385, 250}},
      {"second screen, odd size", {1920, 0, 1365, 767}, {0, 0, 0, 0},
       {1920 + 490, 258, 385, 250}},
      {"screen smaller than the window", {0, 0, 300, 200}, {0, 0, 0, 0},
       {-42, -25, 385, 250}},
  };
  // Integer division truncates toward zero: height 767 gives (767-250)/2 = 258, and a 300x200
  // screen gives -85/2 = -42 and -50/2 = -25, so the window can start off-screen.
  for (const Case& c : cases) {
    const Rect r = ClientRectForFrame(c.screen, c.frame);
    EXPECT_EQ(r.x, c.client.x) << c.name;
    EXPECT_EQ(r.y, c.client.y) << c.name;
    EXPECT_EQ(r.width, c.client.width) << c.name;
    EXPECT_EQ(r.height, c.client.height) << c.name;
  }
}

// 70000 - 65536 = 4464, 65536 keeps only zero low bits, and 4294968097 is 2^32 + 801, so its low
// 16 bits are 801.
TEST(PortFromText, TakesTheLow16BitsOfTheNumber) {
  struct Case {
    const char* text;
    uint16_t port;
  } const cases[] = {
      {"801", 801},     {" 8080", 8080}, {"8080abc", 8080}, {"65535", 65535},
      {"1", 1},         {"0", 0},        {"", 0},           {"abc", 0},
      {"-", 0},         {"-1", 65535},   {"65536", 0},      {"70000", 4464},
      {"4294968097", 801},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortFromText(c.text), c.port) << '"' << c.text << '"';
  }
}

// Records every look the button shows and every port a start was tried on.
class StartCommandTest : public ::testing::Test {
 protected:
  // Copies the caption out of ButtonLook's string_view, so recorded looks compare by content.
  struct Shown {
    std::string caption;
    bool enabled;
    bool operator==(const Shown&) const = default;
  };

  // Both callbacks capture this and use members declared after command_; they run only inside
  // OnStartClicked, once the whole fixture exists.
  StartCommand command_{
      [this](uint16_t port) {
        ports_.push_back(port);
        return startResult_;
      },
      [this](const ButtonLook& look) {
        shown_.push_back({std::string(look.caption), look.enabled});
      }};
  bool startResult_ = false;
  std::vector<uint16_t> ports_;
  std::vector<Shown> shown_;

  static Shown Initial() { return {std::string(texts::kStartCaption), true}; }
  // Takes a caption because the starting look keeps whatever caption the button had when it was
  // pressed.
  static Shown Starting(std::string_view caption) {
    return {std::string(caption), false};
  }
  static Shown Started() {
    return {std::string(texts::kStartSucceeded), false};
  }
  static Shown Failed() { return {std::string(texts::kStartFailed), true}; }
};

TEST_F(StartCommandTest, StartsEnabledWithTheStartCaption) {
  EXPECT_EQ(command_.state(), StartState::kInitial);
  EXPECT_EQ(command_.look().caption, texts::kStartCaption);
  EXPECT_TRUE(command_.look().enabled);
}

TEST_F(StartCommandTest, SuccessDisablesTheButtonForGood) {
  startResult_ = true;
  EXPECT_TRUE(command_.OnStartClicked("801"));
  EXPECT_EQ(command_.state(), StartState::kStarted);
  EXPECT_EQ(ports_, std::vector<uint16_t>{801});
  EXPECT_EQ(shown_, (std::vector<Shown>{Starting(texts::kStartCaption),
                                        Started()}));

  // A started button ignores further presses, whatever the box holds.
  EXPECT_FALSE(command_.OnStartClicked("9000"));
  EXPECT_EQ(ports_.size(), 1u);
  EXPECT_EQ(shown_.size(), 2u);
}

TEST_F(StartCommandTest, FailureEnablesTheButtonAgainAndAllowsARetry) {
  // startResult_ is still false here, so this start fails and the button is enabled again.
  EXPECT_TRUE(command_.OnStartClicked("8080"));
  EXPECT_EQ(command_.state(), StartState::kFailed);
  EXPECT_TRUE(command_.look().enabled);

  startResult_ = true;
  EXPECT_TRUE(command_.OnStartClicked("\xA3\xB9\xA3\xB0"));  // full-width 90
  EXPECT_EQ(command_.state(), StartState::kStarted);
  EXPECT_EQ(ports_, (std::vector<uint16_t>{8080, 90}));
  // While the retry runs the button keeps its failure caption, disabled.
  EXPECT_EQ(shown_, (std::vector<Shown>{Starting(texts::kStartCaption),
                                        Failed(),
                                        Starting(texts::kStartFailed),
                                        Started()}));
}

TEST_F(StartCommandTest, TextThatGivesPortZeroFailsWithoutAStart) {
  startResult_ = true;
  // Each text gives port 0 ("65536" through its low 16 bits), so the start function is never
  // called, even though it would succeed.
  for (const char* text : {"", "abc", "-", "0", "65536"}) {
    EXPECT_TRUE(command_.OnStartClicked(text)) << text;
    EXPECT_EQ(command_.state(), StartState::kFailed) << text;
  }
  EXPECT_TRUE(ports_.empty());
  EXPECT_EQ(shown_.back(), Failed());
}

TEST_F(StartCommandTest, OutOfRangeNumbersGoToTheListenerAsTheirLow16Bits) {
  startResult_ = false;
  command_.OnStartClicked("-1");
  command_.OnStartClicked("70000");
  EXPECT_EQ(ports_, (std::vector<uint16_t>{65535, 4464}));
}

TEST_F(StartCommandTest, PressDuringAStartIsIgnored) {
  // A press that arrives while the start function runs (the window thread
  // re-entering) must not start a second server.
  int nested = -1;
  // self is set after construction because the start function needs its own command; the null
  // listener is skipped by Enter.
  StartCommand* self = nullptr;
  StartCommand command(
      [&](uint16_t) {
        nested = self->OnStartClicked("801") ? 1 : 0;
        return true;
      },
      nullptr);
  self = &command;
  EXPECT_TRUE(command.OnStartClicked("801"));
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(command.state(), StartState::kStarted);
}

TEST(StartCommand, MissingStartFunctionCountsAsFailure) {
  // With no start function the check after the port fails, so even a valid port ends in kFailed.
  StartCommand command(nullptr, nullptr);
  EXPECT_TRUE(command.OnStartClicked("801"));
  EXPECT_EQ(command.state(), StartState::kFailed);
  EXPECT_EQ(command.look().caption, texts::kStartFailed);
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

TEST(StatusLine, NamesQueuesWaitingAndRequestRate) {
  EXPECT_EQ(GbkToUtf8(StatusLineText(0, 0, 0)), "队列 0   等待消息 0   请求/秒 0");
  EXPECT_EQ(GbkToUtf8(StatusLineText(100000, 123456789012, 98765)),
            "队列 100000   等待消息 123456789012   请求/秒 98765");
  struct Case {
    int32_t before;
    int32_t after;
    uint64_t requests;
  };
  // The counter wraps from 2147483647 to -2147483648.
  const Case cases[] = {{0, 0, 0}, {5, 12, 7}, {2147483640, -2147483640, 16}, {-1, 0, 1}};
  // RequestsBetween subtracts as uint32: from 2147483640 to -2147483640 is 2147483656 - 2147483640
  // = 16, and from -1 to 0 is 1 modulo 2^32.
  for (const Case& c : cases) {
    EXPECT_EQ(RequestsBetween(c.before, c.after), c.requests) << c.before << " " << c.after;
  }
}

}  // namespace
}  // namespace qs
