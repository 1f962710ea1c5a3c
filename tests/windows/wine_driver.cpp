// Drives tessaline.exe's windows from outside, as a user would, for the Wine
// scenarios (run-exe-tray builds it; it is not part of the regular build).
// Texts in and out are UTF-8; every wait is bounded and a command that
// cannot do its job exits 1 with a word on stderr.
//
//   window CLASS [TITLE]   wait for a top-level window; print "pid N"
//   gone CLASS [TITLE]     wait until no such window is left
//   closed CLASS [MS]      wait until no such window is visible (for up to
//                          MS milliseconds)
//   icon R G B             find pixels of exactly this colour on the taskbar;
//                          print "X Y COUNT" (their middle, their number)
//   click X Y [left|right] move the mouse there and click (left by default)
//   move X Y               only move the mouse there
//   probe CLASS            load wine_probe.dll into the process that owns a
//                          visible CLASS window; print what it reports
//   choose ID              click the item ID of the open popup menu
//   box TITLE              wait for a message box; print "text<TAB>..." for
//                          its texts and "button<TAB>ID<TAB>TITLE" for its buttons
//   answer TITLE ID        answer the message box with the button ID and wait
//                          for it to close
//
// Run with no arguments, as a program starts its uninstaller, it stands in
// for one: it writes "<its own path>.ran" and exits.
#include "platform/windows/wide.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 30000;  // far above what any step needs

// Straight to the handle: the C runtime would turn "\n" into "\r\n".
void print(const std::string& s) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written,
            nullptr);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "wine_driver: %s\n", why.c_str());
  return 1;
}

// Calls find() until it gives a window or the wait is over.
template <typename Find>
HWND waitFor(Find find, DWORD limitMs = kWaitMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HWND w = find()) return w;
    if (GetTickCount() - start > limitMs) return nullptr;
    Sleep(100);
  }
}

HWND findWindow(const wchar_t* cls, const wchar_t* title) {
  return FindWindowW(cls, title);
}

struct VisibleSearch {
  const wchar_t* cls;
  HWND found;
};

HWND findVisible(const wchar_t* cls) {
  VisibleSearch s{cls, nullptr};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& s = *reinterpret_cast<VisibleSearch*>(p);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (lstrcmpW(name, s.cls) != 0 || !IsWindowVisible(w)) return TRUE;
        s.found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::wstring textOf(HWND w) {
  wchar_t buf[2048] = {};
  GetWindowTextW(w, buf, 2048);
  return buf;
}

std::wstring beside(const std::wstring& name) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return dir + name;
}

// Moves the mouse to x, y and, with press, presses and releases the left or
// right button there.
void mouse(int x, int y, bool press, bool right) {
  SetCursorPos(x, y);
  INPUT in[3] = {};
  for (INPUT& i : in) i.type = INPUT_MOUSE;
  // The move as a hardware event too, so the window under it sees it first.
  in[0].mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  in[0].mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  SendInput(press ? 3 : 1, in, sizeof(INPUT));
}

int icon(int r, int g, int b) {
  HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
  if (tray == nullptr) return fail("no taskbar");
  RECT rc{};
  GetWindowRect(tray, &rc);
  const int w = rc.right - rc.left;
  const int h = rc.bottom - rc.top;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bmp);
  BitBlt(dc, 0, 0, w, h, screen, rc.left, rc.top, SRCCOPY);
  long n = 0, sx = 0, sy = 0;
  const auto* px = static_cast<const std::uint8_t*>(bits);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = px + (static_cast<std::size_t>(y) * w + x) * 4;  // B G R x
      if (p[2] == r && p[1] == g && p[0] == b) {
        ++n;
        sx += x;
        sy += y;
      }
    }
  }
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  if (n == 0) return fail("no such pixel on the taskbar");
  print(std::to_string(rc.left + sx / n) + ' ' + std::to_string(rc.top + sy / n) + ' ' +
        std::to_string(n) + '\n');
  return 0;
}

// What wine_probe.dll reports from inside the process owning a visible CLASS
// window.
int probe(const wchar_t* cls, std::string& report) {
  HWND w = waitFor([&] { return findVisible(cls); });
  if (w == nullptr) return fail("no visible " + platform::win::narrow(cls) + " window");
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  const std::wstring dll = beside(L"wine_probe.dll");
  const std::wstring out = dll + L".out";
  DeleteFileW(out.c_str());
  HANDLE proc = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                PROCESS_VM_OPERATION | PROCESS_VM_WRITE | SYNCHRONIZE,
                            FALSE, pid);
  if (proc == nullptr) return fail("cannot open process " + std::to_string(pid));
  const SIZE_T bytes = (dll.size() + 1) * sizeof(wchar_t);
  void* remote = VirtualAllocEx(proc, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  bool ok = remote != nullptr && WriteProcessMemory(proc, remote, dll.c_str(), bytes, nullptr);
  // kernel32 sits at the same address in every process.
  auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  HANDLE t = ok ? CreateRemoteThread(proc, nullptr, 0, load, remote, 0, nullptr) : nullptr;
  if (t != nullptr) {
    WaitForSingleObject(t, kWaitMs);
    CloseHandle(t);
  }
  if (remote != nullptr) VirtualFreeEx(proc, remote, 0, MEM_RELEASE);
  CloseHandle(proc);
  if (t == nullptr) return fail("cannot load the probe into process " + std::to_string(pid));
  const DWORD start = GetTickCount();
  HANDLE f = INVALID_HANDLE_VALUE;
  while ((f = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr)) == INVALID_HANDLE_VALUE) {
    if (GetTickCount() - start > kWaitMs) return fail("the probe did not report");
    Sleep(100);
  }
  char buf[4096];
  DWORD got = 0;
  report.clear();
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) report.append(buf, got);
  CloseHandle(f);
  DeleteFileW(out.c_str());
  return 0;
}

// The screen point of the open menu's item ID, from the probe's report.
bool itemPoint(const std::string& report, const std::string& id, int& x, int& y) {
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    std::vector<std::string> f;
    std::size_t from = at;
    for (std::size_t tab; (tab = report.find('\t', from)) < end; from = tab + 1) {
      f.push_back(report.substr(from, tab - from));
    }
    f.push_back(report.substr(from, end - from));
    if (f.size() == 6 && f[0] == "menu" && f[2] == id) {
      return std::sscanf(f[4].c_str(), "%d,%d", &x, &y) == 2;
    }
    at = end + 1;
  }
  return false;
}

int box(const wchar_t* title) {
  HWND w = waitFor([&] { return findWindow(L"#32770", title); });
  if (w == nullptr) return fail("no message box " + platform::win::narrow(title));
  std::string report;
  EnumChildWindows(
      w,
      [](HWND c, LPARAM p) -> BOOL {
        auto& report = *reinterpret_cast<std::string*>(p);
        wchar_t cls[64] = {};
        GetClassNameW(c, cls, 64);
        const std::string text = platform::win::narrow(textOf(c));
        if (lstrcmpiW(cls, L"Static") == 0 && !text.empty()) report += "text\t" + text + '\n';
        if (lstrcmpiW(cls, L"Button") == 0) {
          report += "button\t" + std::to_string(GetDlgCtrlID(c)) + '\t' + text + '\n';
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&report));
  print(report);
  return 0;
}

int answer(const wchar_t* title, int id) {
  HWND w = waitFor([&] { return findWindow(L"#32770", title); });
  if (w == nullptr) return fail("no message box " + platform::win::narrow(title));
  HWND button = GetDlgItem(w, id);
  if (button == nullptr) return fail("the box has no button " + std::to_string(id));
  // What a click on the button sends its dialog.
  PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  if (waitFor([&] { return IsWindow(w) ? nullptr : GetDesktopWindow(); }) == nullptr) {
    return fail("the box stays open");
  }
  return 0;
}

int standInUninstaller() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  HANDLE f = CreateFileW((std::wstring(path) + L".ran").c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  const std::string line = platform::win::narrow(GetCommandLineW()) + '\n';
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 1) return standInUninstaller();
  const std::wstring cmd = argv[1];
  const wchar_t* a2 = argc > 2 ? argv[2] : nullptr;
  const wchar_t* a3 = argc > 3 ? argv[3] : nullptr;
  if (cmd == L"window" && a2 != nullptr) {
    HWND w = waitFor([&] { return findWindow(a2, a3); });
    if (w == nullptr) return fail("no window " + platform::win::narrow(a2));
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    print("pid " + std::to_string(pid) + '\n');
    return 0;
  }
  if (cmd == L"gone" && a2 != nullptr) {
    if (waitFor([&] { return findWindow(a2, a3) ? nullptr : GetDesktopWindow(); }) == nullptr) {
      return fail("the window stays");
    }
    return 0;
  }
  if (cmd == L"closed" && a2 != nullptr) {
    const DWORD limit = a3 != nullptr ? static_cast<DWORD>(_wtoi(a3)) : kWaitMs;
    if (waitFor([&] { return findVisible(a2) ? nullptr : GetDesktopWindow(); }, limit) == nullptr) {
      return fail("the window stays visible");
    }
    return 0;
  }
  if (cmd == L"icon" && argc == 5) {
    return icon(_wtoi(argv[2]), _wtoi(argv[3]), _wtoi(argv[4]));
  }
  if (cmd == L"click" && argc >= 4) {
    mouse(_wtoi(argv[2]), _wtoi(argv[3]), true, argc > 4 && std::wstring(argv[4]) == L"right");
    return 0;
  }
  if (cmd == L"move" && argc == 4) {
    mouse(_wtoi(argv[2]), _wtoi(argv[3]), false, false);
    return 0;
  }
  if (cmd == L"probe" && a2 != nullptr) {
    std::string report;
    if (probe(a2, report) != 0) return 1;
    print(report);
    return 0;
  }
  if (cmd == L"choose" && a2 != nullptr) {
    std::string report;
    if (probe(L"#32768", report) != 0) return 1;
    int x = 0, y = 0;
    if (!itemPoint(report, platform::win::narrow(a2), x, y))
      return fail("no item " + platform::win::narrow(a2) + " in the menu");
    mouse(x, y, true, false);
    return 0;
  }
  if (cmd == L"box" && a2 != nullptr) return box(a2);
  if (cmd == L"answer" && a3 != nullptr) return answer(a2, _wtoi(a3));
  return fail("usage: see the top of wine_driver.cpp");
}
