/*
 * Records key messages in a window procedure that runs while the owning thread pumps its queue.
 * The constructor stores the object's address in the window, and record() fetches it to append to
 * seen_. Both pump methods dispatch messages until their condition or a deadline is met; they must
 * run on the thread that created the window, whose queue receives its messages.
 */
#include "testing/key_window_win32.h"

namespace {

// Dispatches every message waiting in the thread's queue.
void handleQueued() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const KeyMessage& m) {
  const char* kind = m.message == WM_KEYDOWN ? "down" : m.message == WM_KEYUP ? "up" : "sys";
  return os << "{vk 0x" << std::hex << m.vk << " " << kind << " scan 0x" << m.scan
            << (m.extended ? " extended" : "") << (m.shiftHeld ? " shift" : "") << " extra "
            << m.extra << std::dec << "}";
}

KeyWindow::KeyWindow(const wchar_t* title) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = record;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"clicker_key_window";
  RegisterClassW(&wc);  // fails harmlessly for the second window of a process
  window_ = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                            nullptr, nullptr, wc.hInstance, nullptr);
  if (window_ == nullptr) return;
  // CreateWindowExW already calls record(), which finds no object until this is set.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  SetFocus(window_);
}

KeyWindow::~KeyWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

LRESULT CALLBACK KeyWindow::record(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      // With l = 0x014D0001, bit 24 gives extended = true and bits 16 to 23 give scan 0x4D.
      if (auto* self = reinterpret_cast<KeyWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        self->seen_.push_back({message, w, ((l >> 24) & 1) != 0,
                               static_cast<unsigned>((l >> 16) & 0xFF),
                               (GetKeyState(VK_SHIFT) & 0x8000) != 0, GetMessageExtraInfo()});
      return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

void KeyWindow::pump(std::size_t count) {
  ULONGLONG giveUp = GetTickCount64() + 20000;
  do {
    handleQueued();
    if (seen_.size() >= count) return;
    // Wakes for input or after 100 ms, so the deadline is checked even when nothing arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  } while (GetTickCount64() < giveUp);
}

int KeyWindow::pumpUntilExit(HANDLE process) {
  ULONGLONG giveUp = GetTickCount64() + 60000;
  for (;;) {
    handleQueued();
    // WAIT_OBJECT_0 means the process ended; WAIT_OBJECT_0 + 1 means messages arrived, which the
    // next round handles.
    DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, 100, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) break;
    if (GetTickCount64() > giveUp) {
      TerminateProcess(process, 124);
      // TerminateProcess does not wait for the process to be gone.
      WaitForSingleObject(process, INFINITE);
      return -1;
    }
  }
  handleQueued();  // key messages still queued for the window
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  return static_cast<int>(status);
}
