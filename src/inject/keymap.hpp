// Windows virtual-key codes ⇄ X keysyms, one table for the injector (VK → keysym)
// and the viewer window (keysym → VK). Keysyms are X11's numbers (X11/keysymdef.h).
#pragma once

#include <cstdint>

namespace orbivane::inject {

// The keysym that types vk on a US layout without modifiers (VK 'A' → XK_a); 0 when
// the code has no key.
std::uint32_t KeysymForVK(std::uint16_t vk);

// The virtual-key code of a key's keysym, either case for letters (XK_a and XK_A →
// 'A'); 0 for keysyms without a code.
std::uint16_t VKForKeysym(std::uint32_t keysym);

}  // namespace orbivane::inject
