/*
 * Checks the two keymap lookups, KeysymForVK and VKForKeysym, against fixed pairs and against each
 * other. One table is tried in both directions and another only from keysym to code, because
 * shifted and alternative keysyms are recognised but not typed. A sweep over the whole 16-bit code
 * range then covers entries that the tables leave out. The remaining tests pin the generic
 * modifiers and the zero result for unmapped input.
 */
#include "inject/keymap.hpp"

#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <cstdint>
#include <set>

namespace orbivane::inject {
namespace {

// One expected mapping; whether it must hold both ways or only from keysym to code depends on the
// test that loops over it.
struct Pair {
  std::uint16_t vk;
  std::uint32_t keysym;
};

// The ends of every run of codes and the keys whose codes do not follow a pattern.
constexpr Pair kKeys[] = {
    {0x41, XK_a},
    {0x5A, XK_z},
    {0x30, XK_0},
    {0x39, XK_9},
    {0x70, XK_F1},
    {0x7B, XK_F12},
    {0x87, XK_F24},
    {0x21, XK_Prior},
    {0x22, XK_Next},
    {0x23, XK_End},
    {0x24, XK_Home},
    {0x25, XK_Left},
    {0x26, XK_Up},
    {0x27, XK_Right},
    {0x28, XK_Down},
    {0x2D, XK_Insert},
    {0x2E, XK_Delete},
    {0x08, XK_BackSpace},
    {0x09, XK_Tab},
    {0x0D, XK_Return},
    {0x1B, XK_Escape},
    {0x20, XK_space},
    {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},
    {0x2C, XK_Print},
    {0x91, XK_Scroll_Lock},
    {0x90, XK_Num_Lock},
    {0x5D, XK_Menu},
    {0x60, XK_KP_0},
    {0x69, XK_KP_9},
    {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},
    {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R},
    {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},
    {0xBA, XK_semicolon},
    {0xBB, XK_equal},
    {0xBC, XK_comma},
    {0xBD, XK_minus},
    {0xBE, XK_period},
    {0xBF, XK_slash},
    {0xC0, XK_grave},
    {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},
    {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
};

TEST(Keymap, TypesEachKeyByItsUnshiftedKeysymAndNamesItBack) {
  for (const Pair& k : kKeys) {
    EXPECT_EQ(KeysymForVK(k.vk), k.keysym) << "vk 0x" << std::hex << k.vk;
    EXPECT_EQ(VKForKeysym(k.keysym), k.vk) << "keysym 0x" << std::hex << k.keysym;
  }
}

TEST(Keymap, EveryMappedCodeComesBackThroughItsKeysym) {
  std::set<std::uint32_t> keysyms;
  int mapped = 0;
  // The counter is wider than the 16-bit code, since a std::uint16_t would wrap after 0xFFFF and
  // the loop would not end.
  for (unsigned vk = 0; vk <= 0xFFFF; ++vk) {
    const std::uint32_t keysym = KeysymForVK(static_cast<std::uint16_t>(vk));
    if (keysym == 0) continue;
    ++mapped;
    ASSERT_LT(vk, 0x100u);
    std::uint16_t back = static_cast<std::uint16_t>(vk);
    // The generic codes come back as the left-hand ones, which lie two apart: 0x11 gives 0xA0 + 2
    // * 1 = 0xA2, the code of XK_Control_L.
    if (vk == 0x10 || vk == 0x11 || vk == 0x12) back = static_cast<std::uint16_t>(0xA0 + 2 * (vk - 0x10));
    EXPECT_EQ(VKForKeysym(keysym), back) << "vk 0x" << std::hex << vk;
    // Only the generic modifiers share a keysym with another code.
    if (back == vk) {
      // A failed insert means two codes type the same keysym, so one of them could not come back
      // as itself.
      EXPECT_TRUE(keysyms.insert(keysym).second) << "vk 0x" << std::hex << vk;
    }
  }
  // Without a minimum, an empty table would pass, because the loop skips every code that gives 0.
  EXPECT_GT(mapped, 120);
}

TEST(Keymap, GenericModifiersTypeTheLeftKey) {
  EXPECT_EQ(KeysymForVK(0x10), XK_Shift_L);
  EXPECT_EQ(KeysymForVK(0x11), XK_Control_L);
  EXPECT_EQ(KeysymForVK(0x12), XK_Alt_L);
}

// What a viewer gets for shifted or alternative keys: the code of the key itself.
TEST(Keymap, NamesShiftedAndAlternativeKeysymsByTheirKey) {
  // These pairs hold in one direction only: XK_exclam gives 0x31, but 0x31 types XK_1.
  constexpr Pair kNamed[] = {
      {0x41, XK_A},
      {0x5A, XK_Z},
      {0x0D, XK_KP_Enter},
      {0xA5, XK_ISO_Level3_Shift},
      {0x09, XK_ISO_Left_Tab},
      {0x31, XK_exclam},
      {0x32, XK_at},
      {0x33, XK_numbersign},
      {0x34, XK_dollar},
      {0x35, XK_percent},
      {0x36, XK_asciicircum},
      {0x37, XK_ampersand},
      {0x38, XK_asterisk},
      {0x39, XK_parenleft},
      {0x30, XK_parenright},
      {0xBA, XK_colon},
      {0xBB, XK_plus},
      {0xBC, XK_less},
      {0xBD, XK_underscore},
      {0xBE, XK_greater},
      {0xBF, XK_question},
      {0xC0, XK_asciitilde},
      {0xDB, XK_braceleft},
      {0xDC, XK_bar},
      {0xDD, XK_braceright},
      {0xDE, XK_quotedbl},
      {0x24, XK_KP_Home},
      {0x2E, XK_KP_Delete},
  };
  for (const Pair& k : kNamed) EXPECT_EQ(VKForKeysym(k.keysym), k.vk) << "keysym 0x" << std::hex << k.keysym;
}

TEST(Keymap, UnknownCodesAndKeysymsGiveZero) {
  // Several codes sit right beside a mapped run, such as 0x3A after the digits and 0x88 after F24.
  // 0x141 has the low byte of 0x41, so cutting the code to a byte would wrongly give XK_a.
  for (std::uint16_t vk : {0x00, 0x07, 0x0A, 0x3A, 0x40, 0x5E, 0x88, 0xFF, 0x100, 0x141, 0xFFFF})
    EXPECT_EQ(KeysymForVK(vk), 0u) << "vk 0x" << std::hex << vk;
  for (std::uint32_t keysym : {0u, 0x20ACu, 0x1000041u, 0xFFFFFFu, static_cast<std::uint32_t>(XK_adiaeresis),
                               static_cast<std::uint32_t>(XK_Hyper_L)})
    EXPECT_EQ(VKForKeysym(keysym), 0) << "keysym 0x" << std::hex << keysym;
}

}  // namespace
}  // namespace orbivane::inject
