// The Win32 side of the file refusal probes. Paths arrive as narrow texts in
// the ANSI code page and go to the wide-character calls.

#include "platform/windows.h"

#include <optional>

#include "platform/file_refusal.h"
#include "platform/system.h"

namespace qv::system {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring parent_of(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"/\\");
  if (cut == std::wstring::npos) return L".";
  // "C:\name" and "\name": the parent is the root with its separator.
  if (cut == 0 || (cut == 2 && path[1] == L':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

UniqueHandle open_existing(const std::wstring& path, DWORD access) {
  return UniqueHandle(reinterpret_cast<NativeHandle>(::CreateFileW(
      path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

// Windows refuses to open a directory as a file (access denied); where one
// opens after all (Wine), that is still the answer.
bool is_directory(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string read_refusal(const std::string& path) {
  const std::optional<std::wstring> wide = to_wide(path);
  if (!wide) return error_text(ERROR_NO_UNICODE_TRANSLATION);
  // Without backup semantics a directory is refused here (access denied).
  const UniqueHandle holder = open_existing(*wide, GENERIC_READ);
  if (!holder.valid()) return last_error_text();
  const HANDLE file = reinterpret_cast<HANDLE>(holder.get());
  char byte = 0;
  DWORD read = 0;
  if (is_directory(file)) return error_text(ERROR_ACCESS_DENIED);
  if (::GetFileType(file) == FILE_TYPE_DISK && !::ReadFile(file, &byte, 1, &read, nullptr)) {
    return last_error_text();
  }
  return {};
}

std::string write_refusal(const std::string& path) {
  const std::optional<std::wstring> wide = to_wide(path);
  if (!wide) return error_text(ERROR_NO_UNICODE_TRANSLATION);
  if (const UniqueHandle file = open_existing(*wide, GENERIC_WRITE); file.valid()) {
    const bool directory = is_directory(reinterpret_cast<HANDLE>(file.get()));
    return directory ? error_text(ERROR_ACCESS_DENIED) : std::string();
  }
  const DWORD code = ::GetLastError();
  // A missing directory is already "path not found"; a missing file asks
  // whether its directory would take a new one.
  if (code != ERROR_FILE_NOT_FOUND) return error_text(code);
  const DWORD attributes = ::GetFileAttributesW(parent_of(*wide).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_text();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return error_text(ERROR_DIRECTORY);
  return {};
}

}  // namespace qv::system
