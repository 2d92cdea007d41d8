#pragma once

// The Windows command line of a program start. A Windows program receives one string and splits
// it itself, nearly always with the rules of CommandLineToArgvW (which the C runtime shares);
// this builds the string those rules split back into exactly the given arguments. It lives
// outside the Windows files so the rules can be checked on every system.

#include <string>
#include <string_view>
#include <vector>

namespace agent {

// One argument as it must appear on the line: as it is when it has no blank, tab, line break or
// double quotation mark and is not empty, otherwise between double quotation marks with a
// backslash before each inner quotation mark and each run of backslashes doubled where it comes
// before a quotation mark.
std::string quoteWindowsArg(std::string_view arg);

// The program (the first item, which follows rules of its own: no escapes, so it is only put
// between quotation marks when it has a blank or tab) and then each argument, one blank apart.
// Quotation marks cannot be in a Windows file name and are dropped from the program.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace agent
