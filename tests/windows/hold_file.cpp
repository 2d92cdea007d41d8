// hold_file FILE: keeps FILE open the way a virus scanner does while it checks a file (others may
// read it, but neither write, move nor delete it), so the Wine tests can show what setup and the
// uninstaller do with a program file they cannot replace. Says "held" on standard output once the
// file is open, and lets it go when its standard input ends.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 2) {
    std::fputs("usage: hold_file FILE\n", stderr);
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the file (error %lu)\n", GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buf[256];
  DWORD n = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
  }
  CloseHandle(file);
  return 0;
}
