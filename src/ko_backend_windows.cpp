// UTF-8 <-> UTF-16 for the Windows file functions and the command line, and the
// open-file dialog behind ko.open_file_dialog.
#include <windows.h>
#include <commdlg.h>

#include <cstdlib>

#include "ko_windows.h"

// Without MB_ERR_INVALID_CHARS bad bytes would become U+FFFD and name some other
// file; a refused path reads as not openable instead.
wchar_t *utf8_to_wide(const char *utf8) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    wchar_t *wide = (wchar_t *)malloc((size_t)n * sizeof(wchar_t));
    if (!wide) return nullptr;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, n) != n) {
        free(wide);
        return nullptr;
    }
    return wide;
}

char *wide_to_utf8(const wchar_t *wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    char *utf8 = (char *)malloc((size_t)n);
    if (!utf8) return nullptr;
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, n, nullptr, nullptr) != n) {
        free(utf8);
        return nullptr;
    }
    return utf8;
}

char *ko_open_file_dialog() {
    wchar_t file[1000] = {0};
    OPENFILENAMEW ofn;
    ZeroMemory(&ofn, sizeof(ofn));
    ofn.lStructSize = sizeof(ofn);
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof(file) / sizeof(file[0]);
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn)) return nullptr;
    return wide_to_utf8(file);
}
