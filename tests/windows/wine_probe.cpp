// A DLL that wine_driver.exe loads into another process to read what only
// that process can read: Wine keeps a menu's items with the process that
// made it (GetMenuItemInfoW on another process's menu fails), and a
// tooltip control's texts are pointers into its own process.
//
// Once loaded it writes, for every window of its host process:
//   menu<TAB>POS<TAB>ID<TAB>FLAGS<TAB>X,Y<TAB>TITLE   each item of an open popup menu
//   tip<TAB>TEXT                                     each tool of a tooltip control
// FLAGS are "separator", "disabled", "checked" joined by commas, or "-";
// X,Y is the middle of the item on the screen. The lines go to
// "<this dll>.out" (written whole, then renamed into place); then the DLL
// unloads itself, so the next load reads afresh.
#include "platform/windows/wide.h"

#include <windows.h>

#include <commctrl.h>

#include <string>

namespace {

HMODULE self = nullptr;

void dumpMenu(HWND window, std::string& out) {
  auto menu = reinterpret_cast<HMENU>(SendMessageW(window, MN_GETHMENU, 0, 0));
  const int count = menu != nullptr ? GetMenuItemCount(menu) : -1;
  for (int pos = 0; pos < count; ++pos) {
    wchar_t title[256] = {};
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    mii.dwTypeData = title;
    mii.cch = 255;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(pos), TRUE, &mii)) continue;
    std::string flags;
    auto flag = [&](bool on, const char* name) {
      if (!on) return;
      if (!flags.empty()) flags += ',';
      flags += name;
    };
    // A separator's state says nothing (Wine reports it disabled).
    const bool separator = (mii.fType & MFT_SEPARATOR) != 0;
    flag(separator, "separator");
    flag(!separator && (mii.fState & MFS_DISABLED) != 0, "disabled");
    flag(!separator && (mii.fState & MFS_CHECKED) != 0, "checked");
    RECT r{};
    GetMenuItemRect(window, menu, static_cast<UINT>(pos), &r);
    out += "menu\t" + std::to_string(pos) + '\t' + std::to_string(mii.wID) + '\t' +
           (flags.empty() ? "-" : flags) + '\t' + std::to_string((r.left + r.right) / 2) + ',' +
           std::to_string((r.top + r.bottom) / 2) + '\t' + platform::win::narrow(title) + '\n';
  }
}

void dumpTips(HWND window, std::string& out) {
  const auto count = SendMessageW(window, TTM_GETTOOLCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    if (!SendMessageW(window, TTM_ENUMTOOLSW, static_cast<WPARAM>(i),
                      reinterpret_cast<LPARAM>(&tool))) {
      continue;
    }
    wchar_t text[1024] = {};  // more than any tooltip holds
    tool.lpszText = text;
    SendMessageW(window, TTM_GETTEXTW, 1024, reinterpret_cast<LPARAM>(&tool));
    out += "tip\t" + platform::win::narrow(text) + '\n';
  }
}

BOOL CALLBACK visit(HWND window, LPARAM param) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != GetCurrentProcessId()) return TRUE;
  wchar_t cls[64] = {};
  GetClassNameW(window, cls, 64);
  auto& out = *reinterpret_cast<std::string*>(param);
  if (lstrcmpW(cls, L"#32768") == 0 && IsWindowVisible(window)) dumpMenu(window, out);
  if (lstrcmpW(cls, TOOLTIPS_CLASSW) == 0) dumpTips(window, out);
  return TRUE;
}

DWORD WINAPI probe(void*) {
  std::string out;
  EnumWindows(visit, reinterpret_cast<LPARAM>(&out));
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(self, path, MAX_PATH);
  const std::wstring done = std::wstring(path) + L".out";
  const std::wstring part = done + L".part";
  HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(part.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  FreeLibraryAndExitThread(self, 0);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    self = module;
    // Not in DllMain itself: the loader lock is held here.
    HANDLE t = CreateThread(nullptr, 0, probe, nullptr, 0, nullptr);
    if (t != nullptr) CloseHandle(t);
  }
  return TRUE;
}
