#include "inject/keymap.hpp"

// Only keysym numbers are taken from these headers (macros, no Xlib types or calls).
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace orbivane::inject {

namespace {

// Which lookups an entry serves: the injector types with ToKeysym, the viewer names
// keys with ToVK; most keys go both ways.
enum class Way : std::uint8_t { Both, ToKeysym, ToVK };

// count consecutive codes starting at vk ⇄ consecutive keysyms starting at keysym.
struct Entry {
  std::uint16_t vk;
  std::uint32_t keysym;
  Way way = Way::Both;
  std::uint16_t count = 1;
};

static_assert(XK_z - XK_a == 25 && XK_Z - XK_A == 25 && XK_9 - XK_0 == 9 && XK_F24 - XK_F1 == 23 &&
              XK_KP_9 - XK_KP_0 == 9 && XK_Up == XK_Left + 1 && XK_Right == XK_Left + 2 &&
              XK_Down == XK_Left + 3);

constexpr Entry kTable[] = {
    // Letters, digits, function keys.
    {0x41, XK_a, Way::Both, 26},
    {0x41, XK_A, Way::ToVK, 26},
    {0x30, XK_0, Way::Both, 10},
    {0x70, XK_F1, Way::Both, 24},

    // Editing and system keys.
    {0x08, XK_BackSpace},
    {0x09, XK_Tab},
    {0x09, XK_ISO_Left_Tab, Way::ToVK},  // Shift+Tab
    {0x0C, XK_Clear},
    {0x0D, XK_Return},
    {0x13, XK_Pause},
    {0x13, XK_Break, Way::ToVK},  // Ctrl+Pause
    {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},
    {0x20, XK_space},
    {0x2C, XK_Print},
    {0x2C, XK_Sys_Req, Way::ToVK},  // Alt+Print
    {0x5D, XK_Menu},
    {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},

    // Navigation.
    {0x21, XK_Prior},
    {0x22, XK_Next},
    {0x23, XK_End},
    {0x24, XK_Home},
    {0x25, XK_Left, Way::Both, 4},  // left, up, right, down
    {0x2D, XK_Insert},
    {0x2E, XK_Delete},

    // Numeric pad; without Num Lock its keys name the navigation keys they double as.
    {0x60, XK_KP_0, Way::Both, 10},
    {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},
    {0x0D, XK_KP_Enter, Way::ToVK},
    {0x0C, XK_KP_Begin, Way::ToVK},
    {0x21, XK_KP_Prior, Way::ToVK},
    {0x22, XK_KP_Next, Way::ToVK},
    {0x23, XK_KP_End, Way::ToVK},
    {0x24, XK_KP_Home, Way::ToVK},
    {0x25, XK_KP_Left, Way::ToVK},
    {0x26, XK_KP_Up, Way::ToVK},
    {0x27, XK_KP_Right, Way::ToVK},
    {0x28, XK_KP_Down, Way::ToVK},
    {0x2D, XK_KP_Insert, Way::ToVK},
    {0x2E, XK_KP_Delete, Way::ToVK},

    // Modifiers: the generic codes type the left key, and keys are named by side.
    {0x10, XK_Shift_L, Way::ToKeysym},
    {0x11, XK_Control_L, Way::ToKeysym},
    {0x12, XK_Alt_L, Way::ToKeysym},
    {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},
    {0xA4, XK_Meta_L, Way::ToVK},
    {0xA5, XK_Alt_R},
    {0xA5, XK_Meta_R, Way::ToVK},
    {0xA5, XK_ISO_Level3_Shift, Way::ToVK},  // AltGr
    {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},

    // Punctuation keys of a US layout, unshifted and shifted.
    {0xBA, XK_semicolon},
    {0xBA, XK_colon, Way::ToVK},
    {0xBB, XK_equal},
    {0xBB, XK_plus, Way::ToVK},
    {0xBC, XK_comma},
    {0xBC, XK_less, Way::ToVK},
    {0xBD, XK_minus},
    {0xBD, XK_underscore, Way::ToVK},
    {0xBE, XK_period},
    {0xBE, XK_greater, Way::ToVK},
    {0xBF, XK_slash},
    {0xBF, XK_question, Way::ToVK},
    {0xC0, XK_grave},
    {0xC0, XK_asciitilde, Way::ToVK},
    {0xDB, XK_bracketleft},
    {0xDB, XK_braceleft, Way::ToVK},
    {0xDC, XK_backslash},
    {0xDC, XK_bar, Way::ToVK},
    {0xDD, XK_bracketright},
    {0xDD, XK_braceright, Way::ToVK},
    {0xDE, XK_apostrophe},
    {0xDE, XK_quotedbl, Way::ToVK},
    // Shifted digits of a US layout.
    {0x30, XK_parenright, Way::ToVK},
    {0x31, XK_exclam, Way::ToVK},
    {0x32, XK_at, Way::ToVK},
    {0x33, XK_numbersign, Way::ToVK},
    {0x34, XK_dollar, Way::ToVK},
    {0x35, XK_percent, Way::ToVK},
    {0x36, XK_asciicircum, Way::ToVK},
    {0x37, XK_ampersand, Way::ToVK},
    {0x38, XK_asterisk, Way::ToVK},
    {0x39, XK_parenleft, Way::ToVK},

    // Browser, media and volume keys.
    {0x5F, XF86XK_Sleep},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xA8, XF86XK_Reload, Way::ToVK},
    {0xA9, XF86XK_Stop},
    {0xAA, XF86XK_Search},
    {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xB4, XF86XK_Mail},
};

// VK → keysym as a direct index (virtual-key codes are bytes). A code listed twice
// does not compile.
constexpr auto kByVK = [] {
  std::array<std::uint32_t, 256> out{};
  for (const Entry& e : kTable) {
    if (e.way == Way::ToVK) continue;
    for (std::uint16_t i = 0; i < e.count; ++i) {
      if (e.vk + i >= 256 || out[e.vk + i] != 0) throw "virtual-key code listed twice or out of range";
      out[e.vk + i] = e.keysym + i;
    }
  }
  return out;
}();

struct Named {
  std::uint32_t keysym = 0;
  std::uint16_t vk = 0;
};

constexpr std::size_t kNamedCount = [] {
  std::size_t n = 0;
  for (const Entry& e : kTable)
    if (e.way != Way::ToKeysym) n += e.count;
  return n;
}();

// keysym → VK, sorted by keysym for a binary search. A keysym listed twice does not
// compile.
constexpr auto kByKeysym = [] {
  std::array<Named, kNamedCount> out{};
  std::size_t n = 0;
  for (const Entry& e : kTable) {
    if (e.way == Way::ToKeysym) continue;
    for (std::uint16_t i = 0; i < e.count; ++i)
      out[n++] = {e.keysym + i, static_cast<std::uint16_t>(e.vk + i)};
  }
  std::sort(out.begin(), out.end(), [](const Named& a, const Named& b) { return a.keysym < b.keysym; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].keysym == out[i - 1].keysym) throw "keysym listed twice";
  return out;
}();

}  // namespace

std::uint32_t KeysymForVK(std::uint16_t vk) { return vk < kByVK.size() ? kByVK[vk] : 0; }

std::uint16_t VKForKeysym(std::uint32_t keysym) {
  const auto it = std::lower_bound(kByKeysym.begin(), kByKeysym.end(), keysym,
                                   [](const Named& n, std::uint32_t k) { return n.keysym < k; });
  return it != kByKeysym.end() && it->keysym == keysym ? it->vk : 0;
}

}  // namespace orbivane::inject
