#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ratio>

#include "platform/env.h"
#include "platform/process.h"
#include "qel/utf8.h"

namespace qel {
namespace fs = std::filesystem;

struct ChildProcess {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  // The job holding the child and all it starts, ended with it; null when
  // the child could not be put in one.
  HANDLE job = nullptr;
  bool ended = false;  // seen to end: from then on nothing is ended again
};

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

std::optional<std::wstring> to_wide(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos || !is_valid_utf8(utf8)) return std::nullopt;
  return path_from_utf8(utf8).native();
}

std::wstring env_wide(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// The program named without a directory, looked up in PATH only, as on
// POSIX. CreateProcessW's own search would try the current directory and
// this program's directory first, where a stray gh.exe could stand in for
// the real one. Like CreateProcessW, only ".exe" is added to a bare name.
std::optional<fs::path> find_on_path(const std::wstring& program) {
  fs::path name(program);
  if (!name.has_extension()) name += L".exe";
  if (name.has_parent_path() || name.has_root_name()) return name;
  std::wstring path = env_wide(L"PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(L';', start), path.size());
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return candidate;
  }
  return std::nullopt;
}

// Quotes one argument so that the child's C runtime (CommandLineToArgvW
// rules) reads it back unchanged: backslashes count only before a quote.
void append_argument(std::wstring* line, const std::wstring& arg) {
  line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

std::unexpected<std::error_code> last_error() {
  return std::unexpected(
      std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

std::unexpected<std::error_code> failure(std::errc code) {
  return std::unexpected(std::make_error_code(code));
}

WaitResult look(ChildProcess& child, DWORD timeout_ms) {
  DWORD r = ::WaitForSingleObject(child.process, timeout_ms);
  if (r == WAIT_TIMEOUT) return {WaitResult::State::Running, -1};
  DWORD code = 0;
  if (r != WAIT_OBJECT_0 || !::GetExitCodeProcess(child.process, &code)) return {};
  child.ended = true;
  return {WaitResult::State::Exited, static_cast<int>(code)};
}

// A job that ends every process in it when its last handle closes, so that
// not even our own crash leaves the child's processes behind.
HANDLE new_kill_on_close_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

void ChildReleaser::operator()(ChildProcess* child) const {
  if (!child->ended) {
    terminate(*child);
    ::WaitForSingleObject(child->process, INFINITE);
  } else if (child->job != nullptr) {
    // A child that ended on its own is not touched, nor is what it left
    // running: the job lets go of it instead of ending it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(child->job, JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
  }
  if (child->job != nullptr) ::CloseHandle(child->job);
  ::CloseHandle(child->thread);
  ::CloseHandle(child->process);
  delete child;
}

std::expected<Child, std::error_code> spawn_program(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    StdinMode stdin_mode) {
  auto wide_program = to_wide(program);
  if (!wide_program || wide_program->empty() || wide_program->find(L'"') != std::wstring::npos)
    return failure(std::errc::invalid_argument);
  auto application = find_on_path(*wide_program);
  if (!application) return failure(std::errc::no_such_file_or_directory);
  // The first word is read without escapes: quoting alone delimits it.
  std::wstring line = L"\"" + *wide_program + L"\"";
  for (const auto& arg : args) {
    auto wide_arg = to_wide(arg);
    if (!wide_arg) return failure(std::errc::invalid_argument);
    append_argument(&line, *wide_arg);
  }

  // The child's standard handles must be inheritable; the handle list below
  // keeps every other inheritable handle of this process out of it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, 0, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) return last_error();
  std::vector<HANDLE> handles{null_device.get()};
  HANDLE child_stdin = null_device.get();
  OwnedHandle stdin_copy;
  if (stdin_mode == StdinMode::Inherit) {
    // A copy, so that our own handle's inheritance stays as it was. A
    // process without standard input passes none on.
    child_stdin = nullptr;
    HANDLE ours = ::GetStdHandle(STD_INPUT_HANDLE);
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE) {
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
        return last_error();
      stdin_copy.reset(copy);
      child_stdin = copy;
      handles.push_back(copy);
    }
  }

  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto list_buffer = std::make_unique<char[]>(list_size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return last_error();
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)>
      list_guard(list, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return last_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin;
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = list;
  // A background probe must not flash a console window; an interactive check
  // that shares our stdin is started as a plain child. The extended start-up
  // information only carries the handle list. A probe starts suspended, so
  // that it is in its job before it can start anything itself.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  OwnedHandle job;
  if (stdin_mode == StdinMode::NullDevice) {
    flags |= CREATE_NO_WINDOW;
    job.reset(new_kill_on_close_job());
    if (job) flags |= CREATE_SUSPENDED;
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &info))
    return last_error();
  Child child(new ChildProcess{info.hProcess, info.hThread, nullptr, false});
  if (job) {
    // Without a job (say, one around us forbids it) terminate() ends the
    // child alone.
    if (::AssignProcessToJobObject(job.get(), info.hProcess)) child->job = job.release();
    ::ResumeThread(info.hThread);
  }
  return child;
}

WaitResult try_wait(ChildProcess& child) { return look(child, 0); }

WaitResult wait_for_exit(ChildProcess& child) { return look(child, INFINITE); }

// Windows has no signals; the exit code a forced end leaves is the
// killer's choice. 0xFFFFFFFF reads back as -1, as a death by a signal
// does on POSIX.
void terminate(ChildProcess& child) {
  if (child.ended) return;
  if (child.job != nullptr)
    ::TerminateJobObject(child.job, 0xFFFFFFFF);
  else
    ::TerminateProcess(child.process, 0xFFFFFFFF);
}

void sleep_for(std::chrono::milliseconds duration) {
  auto ms = std::clamp<long long>(duration.count(), 0, INFINITE - 1);
  ::Sleep(static_cast<DWORD>(ms));
}

bool process_alive(std::uint32_t pid) {
  // Any failure to open counts as gone, access denied included.
  if (pid == 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  // A process that has ended stays open-able for as long as anyone holds a
  // handle to it (the program that started it, typically); its exit code
  // tells. One that really exited with 259 reads as running, which keeps
  // its registry row rather than dropping a live one.
  DWORD code = 0;
  bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // An ended process stays open-able while anyone holds a handle to it.
  DWORD code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!process || (::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) ||
      !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
    return std::nullopt;
  // 100 ns steps since 1601-01-01, 11,644,473,600 s before the Unix epoch.
  const std::uint64_t steps =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> since_1601(
      static_cast<std::int64_t>(steps));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11'644'473'600)));
}

}  // namespace qel
