// Placeholder until the GTK window lands.
#include "shell/shell.hpp"
namespace orbivane::shell {
bool WindowAvailable() { return false; }
std::unique_ptr<Window> NewWindow() { return nullptr; }
base::Result<std::optional<std::filesystem::path>> ChooseFile(std::string_view) { return base::fail("没有可用的文件选择窗口"); }
void messageBox(std::string_view, std::string_view) {}
bool confirmYesNo(std::string_view, std::string_view) { return false; }
}  // namespace orbivane::shell
