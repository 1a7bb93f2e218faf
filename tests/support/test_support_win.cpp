/*
 * Implements the Windows side of the test helpers on the wide Win32 calls. Text goes through wide
 * and narrow, which carry lone surrogates in both directions, so a test can set an environment
 * value that is not valid Unicode and read it back. run_process builds the child's environment
 * block and command line itself, passes the pipes on by inheritance, and reads both outputs to
 * their end before it asks for the exit code. Its handles are held in Handle objects, so that a
 * throw on the way closes those already made.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_support.h"

namespace qel::test {
namespace fs = std::filesystem;

namespace {

// UTF-8 to UTF-16, lone surrogates included (their three-byte form), so
// that a test can make an environment that is not valid Unicode. Any other
// byte that is not UTF-8 fails the test: Windows text has no room for it.
std::wstring wide(const std::string& utf8) {
  std::wstring out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // Stays 0 for a byte that cannot begin a sequence: a continuation byte (0x80 to 0xBF), 0xC0
    // and 0xC1, which could only begin overlong forms, and 0xF5 upward, beyond U+10FFFF.
    size_t length = 0;
    if (b < 0x80)
      length = 1;
    else if (b >= 0xC2 && b < 0xE0)
      length = 2;
    else if (b >= 0xE0 && b < 0xF0)
      length = 3;
    else if (b >= 0xF0 && b < 0xF5)
      length = 4;
    if (length == 0 || i + length > utf8.size()) {
      // ADD_FAILURE does not stop the test, so the caller goes on with the part converted so far.
      ADD_FAILURE() << "not UTF-8, so not Windows text: " << utf8;
      return out;
    }
    // The mask keeps the payload bits of the first byte. For ED A0 80 the length is 3 and the mask
    // 0x0F, so cp runs 0xD, 0x360, 0xD800: a lone surrogate, which is passed on as one unit.
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (cp < 0x10000) {
      out += static_cast<wchar_t>(cp);
    } else {
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, which
      // gives the pair D83D DE00.
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// The reverse of wide(): pairs become one code point, a lone surrogate its
// own three bytes.
std::string narrow(const std::wstring& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Only a high surrogate directly followed by a low one makes a pair. Any other surrogate keeps
    // its value and takes the three-byte branch below.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      // The ++i also consumes the second unit. D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
      // U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Win32 calls report failure either as null or as INVALID_HANDLE_VALUE. unique_ptr itself passes
// over only null, so the other is tested here.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Environment names compare without case on Windows.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

// The child's C runtime reads each argument back unchanged.
void append_quoted(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) line->push_back(L' ');
  line->push_back(L'"');
  // Backslashes are special to the C runtime only in front of a quote, so they are counted and
  // held back until the next character shows which case it is.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes the quote, so one backslash
    // and a quote become three backslashes and a quote. Before other characters the count stays as
    // it was.
    line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape that quote.
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

}  // namespace

void set_env_var(const std::string& name, const std::string& value) {
  ASSERT_TRUE(::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str())) << name;
}

void unset_env_var(const std::string& name) {
  // Removing a variable that is not set counts as success, since the wanted state is there
  // already.
  ASSERT_TRUE(::SetEnvironmentVariableW(wide(name).c_str(), nullptr) ||
              ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      << name;
}

std::optional<std::string> get_env_var(const std::string& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // An empty value and a missing variable both return 0. The last error, cleared before the
    // call, tells them apart.
    DWORD n = ::GetEnvironmentVariableW(wide(name).c_str(), value.data(),
                                        static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    // When the buffer is too small, n is the size needed with the terminator. A value of 300
    // characters gives 301 here, and the next call returns 300, which fits.
    value.resize(n);
  }
}

const std::string NOT_UNICODE = "\xed\xa0\x80";

fs::path name_without_utf8(const std::string& prefix, const std::string& suffix) {
  return wide(prefix) + L'\xD800' + wide(suffix);
}

fs::path point_default_home_at(const fs::path& base) {
  set_env_var("LOCALAPPDATA", base.string());
  return base / "qel";
}

std::string unset_default_home_vars() {
  unset_env_var("LOCALAPPDATA");
  unset_env_var("USERPROFILE");
  return "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent";
}

std::uint32_t own_pid() { return ::GetCurrentProcessId(); }

const char* const GH_FILE = "gh.exe";

fs::path write_gh_stub(const fs::path& dir, const std::string& body) {
  auto path = dir / "gh.exe";
  // Overwriting lets a test install another body in the same directory.
  fs::copy_file(QEL_GH_STUB, path, fs::copy_options::overwrite_existing);
  write_all(dir / "gh.script", body + "\n");
  return path;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env) {
  // With NoCase an override of "PATH" replaces an inherited "Path" instead of adding a second
  // entry beside it.
  std::map<std::wstring, std::wstring, NoCase> merged;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of zero-terminated strings closed by an empty one, so each step skips the
  // text and its terminator.
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    std::wstring entry = e;
    // Entries such as "=C:=C:\dir" keep their leading '='.
    auto eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : env) {
    if (v)
      merged[wide(k)] = wide(*v);
    else
      merged.erase(wide(k));
  }
  std::wstring env_block;
  for (const auto& [k, v] : merged) env_block += k + L"=" + v + L'\0';
  env_block += L'\0';

  std::wstring line;
  for (const auto& arg : argv) append_quoted(&line, wide(arg));

  // Pipe ends made with this are inheritable. The two read ends lose that again below, so the
  // child receives only the ends it writes to.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0))
    throw std::runtime_error("pipe failed");
  Handle out_r(out_read), out_w(out_write);
  if (!::CreatePipe(&err_read, &err_write, &inheritable, 0))
    throw std::runtime_error("pipe failed");
  Handle err_r(err_read), err_w(err_write);
  // A child that reads its standard input gets end of file at once instead of waiting for a
  // console.
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr));
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  fs::path program = fs::path(wide(argv[0])).make_preferred();
  // The command line is passed through data() because CreateProcessW may write into that buffer.
  // As the program is named separately, PATH is not searched for it.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, env_block.data(), nullptr, &startup, &info))
    throw std::runtime_error("cannot start " + argv[0]);
  Handle process(info.hProcess), thread(info.hThread);
  // The child has its own copies by now. With ours still open, ReadFile would wait on after the
  // child has ended.
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  auto drain = [](HANDLE h, std::string* into) {
    char buf[65536];
    DWORD n;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
  };
  // Stderr gets its own thread, so that a child filling one pipe cannot block while only the other
  // is being read.
  std::thread err_reader(drain, err_read, &result.err);
  drain(out_read, &result.out);
  err_reader.join();
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  // Codes above 0x7FFFFFFF turn negative: an access violation, 0xC0000005, reads as -1073741819.
  result.exit_code = static_cast<int>(code);
  return result;
}

int open_fd_count() {
  DWORD n = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &n);
  return static_cast<int>(n);
}

std::vector<int> child_pids() {
  std::vector<int> pids;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  DWORD me = ::GetCurrentProcessId();
  for (bool more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    // The console host that Wine starts for a console program is no child
    // of ours to account for.
    if (entry.th32ParentProcessID == me && ::_wcsicmp(entry.szExeFile, L"conhost.exe") != 0)
      pids.push_back(static_cast<int>(entry.th32ProcessID));
  }
  return pids;
}

// Shares everything, as the library's own reads do: a reader that refused
// deletion would make a concurrent replacement fail.
std::string read_all(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // CreateFileW reports failure with this value and not with null, so testing the Handle for null
  // would miss it.
  if (h.get() == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + path.string());
  std::string out;
  char buf[65536];
  DWORD n;
  while (::ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

fs::path self_exe() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is cut off and n equals the buffer size, so only a smaller n proves
    // the path whole. Otherwise the buffer doubles, from 260 to 520 and so on.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool ends_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is looked at before the clock, so a limit of zero still checks once.
  while (process_alive(static_cast<std::uint32_t>(pid))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(20);
  }
  return true;
}

void end_process(int pid) {
  // OpenProcess gives null when the process is gone or may not be ended; either is ignored.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h != nullptr) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}

HugeRegion::HugeRegion() {
  void* p = ::VirtualAlloc(nullptr, SIZE, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  // VirtualAlloc returns null on failure, which data() then reports as it is.
  data_ = static_cast<const char*>(p);
}

HugeRegion::~HugeRegion() {
  // MEM_RELEASE demands a size of 0 and frees the whole region.
  if (data_) ::VirtualFree(const_cast<char*>(data_), 0, MEM_RELEASE);
}

std::uint32_t ended_process_pid() {
  // This test program again, running no test; its handles closed, the
  // process is gone.
  std::wstring line = L"child --gtest_filter=-*";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The program comes from self_exe(); the word "child" in the line only fills its argv[0].
  if (!::CreateProcessW(self_exe().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info))
    throw std::runtime_error("cannot start a child");
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

}  // namespace qel::test
