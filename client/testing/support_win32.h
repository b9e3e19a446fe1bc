// Test support for Windows only, beside what support.h offers everywhere:
// the same helpers with the Windows API's own types.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// `utf8` as UTF-16, the Windows API's strings.
std::wstring wide(const std::string& utf8);

// Starts `argv` as spawnProcess does (standard streams on the given files,
// "" keeps the test's own), with `creationFlags` for CreateProcessW; its
// process handle, for the caller to wait on and close, or null (then
// GetLastError() tells why).
HANDLE startProcess(const std::vector<std::string>& argv, const std::string& stdinFile,
                    const std::string& stdoutFile, const std::string& stderrFile,
                    DWORD creationFlags = 0);
