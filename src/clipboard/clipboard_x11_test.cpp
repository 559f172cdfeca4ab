// The X11 clipboard against real clipboard programs (xclip, xsel) and small raw Xlib
// clients that misbehave, each test on a private Xvfb.
#include "clipboard/clipboard.hpp"

#include "base/utf.hpp"
#include "clipboard/selection.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status…) must not meet its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace orbivane::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_process;
using testing::ScopedEnv;
using testing::TempDir;
using testing::XvfbDisplay;

const std::string kCode = "设备码：123456789\n连接密码：abcd é";
const std::string kEmoji = "\xF0\x9F\x98\x80";

// 47,662 times 11 UTF-16 units, in 1.3 MB of UTF-8: over one property of xclip's and
// ours, so both sides go incremental.
std::string longText() {
  std::string s;
  for (std::size_t i = 0; i < kMaxUnits / 11; ++i) s += "设备码" + kEmoji + "连接密码a\n";
  return s;
}

// A client of our own on the display, for the misbehaving cases.
class RawClient {
 public:
  explicit RawClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("XOpenDisplay " + display);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
  }
  ~RawClient() { XCloseDisplay(dpy_); }

  // Takes the clipboard and never answers a request for it.
  void takeAndIgnore() {
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
  }

  Window owner() { return XGetSelectionOwner(dpy_, clipboard_); }

  // Asks for the text and returns the answer's type without reading any of it.
  std::string requestAndStall() {
    const Atom prop = XInternAtom(dpy_, "STALLED", False);
    XConvertSelection(dpy_, clipboard_, XInternAtom(dpy_, "UTF8_STRING", False), prop, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!eventually([&] { return XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev) != 0; }, 10s, 5ms))
      return "no answer";
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, win_, prop, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    if (type == None) return "none";
    char* name = XGetAtomName(dpy_, type);
    std::string s = name;
    XFree(name);
    return s;
  }

 private:
  Display* dpy_;
  Window win_;
  Atom clipboard_;
};

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("DISPLAY", xvfb_.name());
    auto c = Open();
    ASSERT_TRUE(c) << c.error().text();
    clip_ = std::move(*c);
  }

  // What another program reads (xclip -o, or xsel with tool "xsel"); "<failed>" when
  // the clipboard has nothing for it.
  static std::string theirs(const std::string& target = "UTF8_STRING", const std::string& tool = "xclip") {
    const auto r = tool == "xsel"
                       ? run_process({"/usr/bin/xsel", "-b", "-o"})
                       : run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target});
    return r.exit_code == 0 ? r.out : "<failed>";
  }

  // Another program takes the clipboard with text (it goes on serving it in the
  // background until someone else takes it or the display ends). Both tools take it
  // from their background process, a moment after the command returned.
  void put(const std::string& tool, const std::string& text, const std::string& target = "UTF8_STRING") {
    RawClient watch(xvfb_.name());
    const Window before = watch.owner();
    const auto file = dir_.path() / "in.txt";
    testing::write_text(file, text);
    const std::string cmd = tool == "xsel" ? "exec /usr/bin/xsel -b -i < '" + file.string() + "'"
                                           : "exec /usr/bin/xclip -selection clipboard -t " + target +
                                                 " -i '" + file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(run_process({"/bin/sh", "-c", cmd}).exit_code, 0) << tool;
    ASSERT_TRUE(eventually([&] {
      const Window now = watch.owner();
      return now != None && now != before;
    })) << tool << " never took the clipboard";
  }

  bool reads(const std::string& want) {
    return eventually([&] {
      auto r = clip_->GetText();
      return r && *r == want;
    });
  }

  XvfbDisplay xvfb_;
  ScopedEnv env_;
  TempDir dir_;
  std::unique_ptr<Clipboard> clip_;
};

TEST_F(ClipboardX11, OthersReadOurText) {
  ASSERT_TRUE(clip_->SetText(kCode));
  struct {
    std::string target;
    std::string want;
  } cases[] = {
      {"UTF8_STRING", kCode}, {"STRING", "????123456789\n?????abcd \xE9"},
      {"TEXT", kCode},        {"text/plain;charset=utf-8", kCode},
      {"text/plain", kCode},  {"image/png", "<failed>"},
  };
  for (const auto& c : cases) EXPECT_EQ(theirs(c.target), c.want) << c.target;
  EXPECT_EQ(theirs("", "xsel"), kCode);
  const std::string targets = theirs("TARGETS");
  for (const char* t : {"TARGETS\n", "TIMESTAMP\n", "UTF8_STRING\n", "STRING\n", "TEXT\n", "text/plain\n"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  EXPECT_EQ(clip_->GetText().value_or("<error>"), kCode);

  // An empty text is a text too.
  ASSERT_TRUE(clip_->SetClipboard(""));
  EXPECT_EQ(theirs(), "");
  EXPECT_EQ(clip_->GetText().value_or("<error>"), "");

  // Ending the object gives the clipboard up.
  clip_.reset();
  EXPECT_EQ(theirs(), "<failed>");
}

TEST_F(ClipboardX11, WeReadOthersAndStopClaimingTheClipboard) {
  for (const std::string tool : {"xclip", "xsel"}) {
    ASSERT_TRUE(clip_->SetText("ours"));
    ASSERT_EQ(theirs(), "ours");
    put(tool, kCode + " " + tool);
    EXPECT_TRUE(reads(kCode + " " + tool)) << tool;
    EXPECT_EQ(theirs(), kCode + " " + tool);  // nobody gets our old text
  }
  // Text that is not UTF-8 is repaired, and a STRING-only owner is read as Latin-1.
  put("xclip", "ok \xFF\xE4\xB8");
  EXPECT_TRUE(reads("ok \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
  put("xclip", "caf\xE9", "STRING");
  EXPECT_TRUE(reads("café"));
}

TEST_F(ClipboardX11, LongTextsBothWays) {
  const std::string text = longText();
  ASSERT_TRUE(clip_->SetText(text));
  // A requestor that takes the first answer and then stops reading holds up nobody.
  RawClient stalled(xvfb_.name());
  EXPECT_EQ(stalled.requestAndStall(), "INCR")
      << "owner " << stalled.owner() << ", our own read " << (clip_->GetText() ? "answered" : "failed");
  auto a = std::async(std::launch::async, [] { return theirs(); });
  auto b = std::async(std::launch::async, [] { return theirs("", "xsel"); });
  EXPECT_TRUE(a.get() == text);
  EXPECT_TRUE(b.get() == text);
  EXPECT_TRUE(theirs("STRING") == detail::ToLatin1(text));

  // xsel sends in pieces of 4000 bytes, slowly: a shorter text is enough for it. (It
  // also misses a request that follows a long transfer at once: one read each.)
  put("xsel", text.substr(0, 27 * 8000));
  EXPECT_TRUE(reads(text.substr(0, 27 * 8000)));
  put("xclip", text);
  EXPECT_TRUE(reads(text));
  const auto again = clip_->GetText();
  EXPECT_TRUE(again && *again == text);
}

TEST_F(ClipboardX11, LongerTextsAreCutOnACharacter) {
  const std::string fits = longText() + "abcde";  // kMaxUnits - 1 units
  ASSERT_EQ(base::count_utf16_units(fits), kMaxUnits - 1);
  const std::string over = fits + kEmoji + "more";
  put("xclip", over);
  EXPECT_TRUE(eventually([&] {
    auto r = clip_->GetText();
    return r && r->size() == fits.size();
  }));
  EXPECT_TRUE(clip_->GetText().value_or("") == fits);
  // Our own text reads back the same way, and others still get all of it.
  ASSERT_TRUE(clip_->SetText(over));
  EXPECT_TRUE(clip_->GetText().value_or("") == fits);
  EXPECT_TRUE(theirs() == over);
}

TEST_F(ClipboardX11, AnOwnerThatNeverAnswersIsBusyNotAHang) {
  auto silent = std::make_unique<RawClient>(xvfb_.name());
  silent->takeAndIgnore();
  const auto start = std::chrono::steady_clock::now();
  auto other = std::async(std::launch::async, [&] { return clip_->GetText(); });
  const auto r = clip_->GetText();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "剪贴板被占用");
  const auto r2 = other.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "剪贴板被占用");
  EXPECT_LT(took, kReadLimit);

  // Taking it back from a silent owner needs nothing from it.
  ASSERT_TRUE(clip_->SetText("ours"));
  EXPECT_EQ(clip_->GetText().value_or("<error>"), "ours");
  silent->takeAndIgnore();
  silent.reset();  // gone: no owner at all
  EXPECT_TRUE(reads(""));
}

TEST_F(ClipboardX11, NoTextIsAnEmptyTextWithoutError) {
  EXPECT_EQ(clip_->GetText().value_or("<error>"), "");  // nobody owns it
  put("xclip", "\x89PNG\r\n", "image/png");             // only a picture
  ASSERT_EQ(theirs("TARGETS").find("image/png") != std::string::npos, true);
  EXPECT_EQ(clip_->GetText().value_or("<error>"), "");
}

TEST_F(ClipboardX11, ZeroCharacters) {
  const std::string zero("a\0b", 3);
  ASSERT_TRUE(clip_->SetText("ours"));

  auto r = clip_->SetText(zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid argument");
  EXPECT_EQ(theirs(), "ours");  // untouched

  r = clip_->SetClipboard(zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid argument");
  EXPECT_EQ(theirs(), "<failed>");  // emptied: no text at all
  EXPECT_EQ(theirs("TARGETS").find("UTF8_STRING"), std::string::npos);
  EXPECT_EQ(clip_->GetText().value_or("<error>"), "");

  // Another program's text ends at its first zero.
  put("xclip", std::string("ab\0cd", 5));
  ASSERT_EQ(theirs(), std::string("ab\0cd", 5));
  EXPECT_TRUE(reads("ab"));
}

TEST_F(ClipboardX11, ALostDisplayFailsEveryCallAtOnce) {
  ASSERT_TRUE(clip_->SetText("ours"));
  xvfb_.stop();
  struct {
    const char* name;
    std::function<base::Result<void>()> call;
    const char* want;
  } cases[] = {
      {"GetText",
       [&]() -> base::Result<void> {
         if (auto r = clip_->GetText(); !r) return base::fail(r.error());
         return {};
       },
       "剪贴板被占用"},
      {"SetText", [&] { return clip_->SetText("x"); }, "剪贴板被占用"},
      {"SetClipboard", [&] { return clip_->SetClipboard("x"); }, "打开剪贴板失败（可能被其它程序占用）"},
      {"SetClipboard with a zero", [&] { return clip_->SetClipboard(std::string("a\0b", 3)); },
       "打开剪贴板失败（可能被其它程序占用）"},
  };
  for (const auto& c : cases) {
    const auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  clip_.reset();  // and the thread still ends
}

TEST(ClipboardOpen, NeedsADisplay) {
  ScopedEnv env;
  env.unset("DISPLAY");
  auto r = Open();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("DISPLAY"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace orbivane::clipboard
