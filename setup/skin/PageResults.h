#pragma once
// What a page answers (DoModal) and the message page's types: the run flows
// decide by them, and their pages may run in another process.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
// DoModal's answer when the page cannot be shown (no display).
inline constexpr int kArdPageNotShown = -1;

// The message page's types: OK and Cancel, OK only.
inline constexpr int kMessageOkCancel = 0;
inline constexpr int kMessageOk = 1;
