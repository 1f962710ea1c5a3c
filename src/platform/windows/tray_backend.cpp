// The notification-area icon on Win32. A hidden window, owned by the thread
// that calls run(), receives the icon's mouse and keyboard events and shows a
// popup menu. Every other thread only changes the state under a mutex and
// posts the window a message; the window thread applies it.
//
// The window is an ordinary top-level window that is never shown, not a
// message-only one: a message-only window receives no "TaskbarCreated"
// broadcast and cannot take the foreground, which the popup menu needs to
// close when the user clicks elsewhere.
//
// Windows menus have no per-item tooltips; the tooltips given are kept with
// their items and not shown.
#include "platform/tray_backend.h"

#include "base/log.h"
#include "platform/windows/tray_data.h"
#include "platform/windows/wide.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

constexpr UINT kTrayMessage = WM_APP + 1;    // events of the icon
constexpr UINT kUpdateMessage = WM_APP + 2;  // the state changed
constexpr UINT kQuitMessage = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 3000;
constexpr wchar_t kClassName[] = L"TessalineTrayWindow";

struct Item {
  enum class Kind { item, checkbox, separator };
  TrayBackend::ItemId id = 0;
  Kind kind = Kind::item;
  std::wstring title;
  std::string tooltip;
  bool enabled = true;
  bool checked = false;
};

// Menu text treats '&' as the mark of a keyboard shortcut; titles are shown
// as given.
std::wstring menuText(std::string_view title) {
  std::wstring out;
  for (wchar_t c : win::widen(title)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

class Win32Tray final : public TrayBackend {
 public:
  void run(std::function<void()> onReady) override;
  void quit() override;

  void setIcon(std::string_view icoBytes) override {
    std::lock_guard lock(mu_);
    ico_.assign(icoBytes);
    ++icoVersion_;
    changedLocked();
  }

  void setTooltip(std::string_view text) override {
    std::wstring tip = win::widen(text);
    tip.resize(win::clipUtf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(tip.data()), tip.size()),
        win::kTooltipUnits));
    std::lock_guard lock(mu_);
    tip_ = std::move(tip);
    changedLocked();
  }

  ItemId addItem(std::string_view title, std::string_view tooltip) override {
    return add(Item::Kind::item, title, tooltip, false);
  }

  ItemId addCheckbox(std::string_view title, std::string_view tooltip, bool checked) override {
    return add(Item::Kind::checkbox, title, tooltip, checked);
  }

  void addSeparator() override { add(Item::Kind::separator, "", "", false); }

  void setTitle(ItemId item, std::string_view title) override {
    std::wstring text = menuText(title);
    change(item, [&](Item& i) { i.title = std::move(text); });
  }

  void setEnabled(ItemId item, bool enabled) override {
    change(item, [&](Item& i) { i.enabled = enabled; });
  }

  void setChecked(ItemId item, bool checked) override {
    change(item, [&](Item& i) { i.checked = checked; });
  }

  void onClick(std::function<void(ItemId)> handler) override {
    std::lock_guard lock(mu_);
    onClick_ = std::move(handler);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

 private:
  ItemId add(Item::Kind kind, std::string_view title, std::string_view tooltip, bool checked) {
    Item item;
    item.kind = kind;
    item.title = menuText(title);
    item.tooltip.assign(tooltip);
    item.checked = checked;
    std::lock_guard lock(mu_);
    item.id = kind == Item::Kind::separator ? 0 : nextId_++;
    items_.push_back(std::move(item));
    changedLocked();
    return items_.back().id;
  }

  template <typename Fn>
  void change(ItemId id, Fn&& fn) {
    std::lock_guard lock(mu_);
    for (Item& i : items_) {
      if (i.id == id && i.kind != Item::Kind::separator) {
        fn(i);
        changedLocked();
        return;
      }
    }
  }

  // Tells the window thread once per batch of changes.
  void changedLocked() {
    if (hwnd_ != nullptr && !updatePosted_) {
      updatePosted_ = PostMessageW(hwnd_, kUpdateMessage, 0, 0) != 0;
    }
  }

  // The rest runs on the window thread only.
  void sync();
  void syncMenu(const std::vector<Item>& items);
  void showIcon();
  void showMenu(int x, int y);
  void finish();
  NOTIFYICONDATAW iconData(UINT flags) const;

  // Shared with other threads, under mu_.
  std::mutex mu_;
  std::condition_variable quitCv_;
  std::vector<Item> items_;
  ItemId nextId_ = 1;
  std::string ico_;
  std::uint64_t icoVersion_ = 0;
  std::wstring tip_;
  std::function<void(ItemId)> onClick_;
  HWND hwnd_ = nullptr;
  bool updatePosted_ = false;
  bool quitRequested_ = false;

  // Window thread only.
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  std::uint64_t shownIcoVersion_ = 0;
  std::wstring shownTip_;
  UINT taskbarCreated_ = 0;
  bool added_ = false;
  bool version4_ = false;
  bool retrying_ = false;
  bool loggedRefusal_ = false;
  bool menuOpen_ = false;
  bool looping_ = false;
  bool quitAfterMenu_ = false;
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* tray = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (tray != nullptr) return tray->handle(hwnd, msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Win32Tray::run(std::function<void()> onReady) {
  {
    std::lock_guard lock(mu_);
    if (quitRequested_) return;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClassName;
  const bool registered =
      RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  HWND hwnd = registered ? CreateWindowExW(0, kClassName, L"Tessaline", WS_OVERLAPPED, 0, 0, 0, 0,
                                           nullptr, nullptr, instance, this)
                         : nullptr;
  if (hwnd == nullptr) {
    // Without a window there is no icon, but the program still runs its
    // status page and quits when told, as where no notification area exists.
    base::logf("tray: {}", win::lastError("window").message());
    onReady();
    std::unique_lock lock(mu_);
    quitCv_.wait(lock, [&] { return quitRequested_; });
    return;
  }
  window_ = hwnd;
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Lets the broadcast through when the program runs elevated.
  if (taskbarCreated_ != 0)
    ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  {
    // Changes made before the window existed are applied by the first update.
    std::lock_guard lock(mu_);
    hwnd_ = hwnd;
    updatePosted_ = false;
    changedLocked();
    if (quitRequested_) PostMessageW(hwnd, kQuitMessage, 0, 0);
  }

  onReady();

  MSG msg;
  looping_ = true;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  looping_ = false;

  {
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
  }
  // The loop can also end on a quit message from elsewhere: the icon must
  // not outlive it.
  if (window_ != nullptr) finish();
  if (menu_ != nullptr) DestroyMenu(menu_);
  menu_ = nullptr;
  if (icon_ != nullptr) DestroyIcon(icon_);
  icon_ = nullptr;
  UnregisterClassW(kClassName, instance);
}

void Win32Tray::quit() {
  std::lock_guard lock(mu_);
  quitRequested_ = true;
  quitCv_.notify_all();
  if (hwnd_ != nullptr) PostMessageW(hwnd_, kQuitMessage, 0, 0);
}

LRESULT Win32Tray::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kUpdateMessage) {
    sync();
    return 0;
  }
  if (msg == kQuitMessage) {
    // Destroying the window under an open menu would pull it out from under
    // TrackPopupMenu: close the menu first, finish when it has returned.
    if (menuOpen_) {
      quitAfterMenu_ = true;
      EndMenu();
    } else {
      finish();
    }
    return 0;
  }
  if (msg == kTrayMessage) {
    const UINT event = version4_ ? LOWORD(lp) : static_cast<UINT>(lp);
    switch (event) {
      case WM_CONTEXTMENU:
      case NIN_SELECT:
      case NIN_KEYSELECT:
        // Version 4 gives the anchor point with the event.
        if (version4_) showMenu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
        return 0;
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
        if (!version4_) {
          POINT pt{};
          GetCursorPos(&pt);
          showMenu(pt.x, pt.y);
        }
        return 0;
      default:
        return 0;
    }
  }
  if (msg == WM_TIMER && wp == kRetryTimer) {
    KillTimer(hwnd, kRetryTimer);
    retrying_ = false;
    showIcon();
    return 0;
  }
  if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
    // Explorer restarted and forgot every icon.
    added_ = false;
    showIcon();
    return 0;
  }
  if (msg == WM_DESTROY) {
    // A quit message left behind would end the caller's next message loop
    // (a message box after the tray, say).
    if (looping_) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void Win32Tray::sync() {
  std::vector<Item> items;
  std::string ico;
  std::uint64_t icoVersion = 0;
  {
    std::lock_guard lock(mu_);
    updatePosted_ = false;
    items = items_;
    icoVersion = icoVersion_;
    if (icoVersion != shownIcoVersion_) ico = ico_;
    shownTip_ = tip_;
  }
  syncMenu(items);

  HICON old = nullptr;
  if (icoVersion != shownIcoVersion_) {
    shownIcoVersion_ = icoVersion;
    auto image = win::largestIcoImage(ico);
    HICON next = nullptr;
    if (!image) {
      base::logf("tray: {}", image.error().message());
    } else {
      // The image bytes are read, not written, whatever the signature says.
      next =
          CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(image->data.data())),
                                   static_cast<DWORD>(image->data.size()), TRUE, 0x00030000,
                                   image->width, image->height, LR_DEFAULTCOLOR);
      if (next == nullptr) base::logf("tray: {}", win::lastError("icon").message());
    }
    if (next != nullptr) {
      old = icon_;
      icon_ = next;
    }
  }
  showIcon();
  // The notification area keeps its own copy of the icon.
  if (old != nullptr) DestroyIcon(old);
}

void Win32Tray::syncMenu(const std::vector<Item>& items) {
  if (menu_ == nullptr) menu_ = CreatePopupMenu();
  if (menu_ == nullptr) return;
  // Items are only ever added, so position i always holds item i; rewriting
  // them in place also updates a menu that is open right now.
  const int present = GetMenuItemCount(menu_);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    std::wstring title = item.title;
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    if (item.kind == Item::Kind::separator) {
      mii.fMask = MIIM_FTYPE;
      mii.fType = MFT_SEPARATOR;
    } else {
      mii.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_STATE;
      mii.fType = MFT_STRING;
      mii.wID = static_cast<UINT>(item.id);
      mii.dwTypeData = title.data();
      mii.fState = (item.enabled ? MFS_ENABLED : MFS_DISABLED) |
                   (item.checked ? MFS_CHECKED : MFS_UNCHECKED);
    }
    const UINT pos = static_cast<UINT>(i);
    if (static_cast<int>(i) < present) {
      SetMenuItemInfoW(menu_, pos, TRUE, &mii);
    } else {
      InsertMenuItemW(menu_, pos, TRUE, &mii);
    }
  }
}

NOTIFYICONDATAW Win32Tray::iconData(UINT flags) const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window_;
  nid.uID = kIconId;
  nid.uFlags = flags;
  nid.uCallbackMessage = kTrayMessage;
  nid.hIcon = icon_;
  const std::size_t n = (std::min<std::size_t>)(shownTip_.size(), win::kTooltipUnits);
  shownTip_.copy(nid.szTip, n);
  nid.szTip[n] = L'\0';
  return nid;
}

void Win32Tray::showIcon() {
  // Nothing shows in the notification area until there is an icon.
  if (icon_ == nullptr || window_ == nullptr) return;
  NOTIFYICONDATAW nid = iconData(NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP);
  if (added_ && Shell_NotifyIconW(NIM_MODIFY, &nid)) return;
  // Not added yet, or the notification area lost it. At log-on it may not
  // exist yet, and an add can time out although it worked: hence the modify
  // fallback and the retry.
  if (Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    added_ = true;
    NOTIFYICONDATAW ver = iconData(0);
    ver.uVersion = NOTIFYICON_VERSION_4;
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &ver) != 0;
    return;
  }
  added_ = false;
  if (!retrying_) {
    if (!loggedRefusal_) {
      base::logLine("tray: the notification area refused the icon; trying again");
      loggedRefusal_ = true;
    }
    retrying_ = SetTimer(window_, kRetryTimer, kRetryMs, nullptr) != 0;
  }
}

void Win32Tray::showMenu(int x, int y) {
  if (menuOpen_ || menu_ == nullptr) return;
  // Without the foreground the menu would not close on a click elsewhere;
  // the WM_NULL afterwards lets the next click open it again at once.
  SetForegroundWindow(window_);
  menuOpen_ = true;
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const UINT cmd = static_cast<UINT>(TrackPopupMenu(
      menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, x, y, 0,
      window_, nullptr));
  menuOpen_ = false;
  PostMessageW(window_, WM_NULL, 0, 0);
  if (quitAfterMenu_) {
    finish();
    return;
  }
  if (cmd == 0) return;
  std::function<void(ItemId)> handler;
  {
    std::lock_guard lock(mu_);
    handler = onClick_;
  }
  if (handler) handler(static_cast<ItemId>(cmd));
}

void Win32Tray::finish() {
  if (added_) {
    NOTIFYICONDATAW nid = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added_ = false;
  }
  KillTimer(window_, kRetryTimer);
  // WM_DESTROY ends the loop.
  HWND hwnd = window_;
  window_ = nullptr;
  DestroyWindow(hwnd);
}

}  // namespace

std::unique_ptr<TrayBackend> makeSystemTray() {
  return std::make_unique<Win32Tray>();
}

}  // namespace platform
