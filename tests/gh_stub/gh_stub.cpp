// A stand-in for gh on Windows, where a test cannot put a shell script on
// PATH: CreateProcessW starts only .exe files. The tests copy it into a
// directory of their own as gh.exe, beside a file gh.script that says what
// it does, one command a line, run in order:
//
//   exit N              end with exit code N
//   echo TEXT           print TEXT (surrounding single quotes removed)
//   sleep S             sleep S seconds (also written /bin/sleep S)
//   exec /bin/sleep S   sleep S seconds, then end with 0
//   kill -KILL $$       end at once as terminate() ends a child (exit code
//                       0xFFFFFFFF, read back as -1)
//   trap ...            nothing: no Windows signal can be ignored, and
//                       TerminateProcess cannot be refused
//   while :; do :; done spin forever
//   loud BYTES          write BYTES bytes to stdout and as many to stderr
//   grandchild FILE     start this program again as a process that sleeps
//                       30 s, and write its pid to FILE (a leading $NAME is
//                       replaced by that variable's value)
//   report FILE         write the arguments, the working directory, the
//                       kinds of the three standard handles and whether it
//                       has a console window to FILE (a leading $NAME is
//                       replaced by that variable's value)
//
// All but loud and report read as the same lines of a POSIX shell script,
// so a test can give both platforms one body. Reaching the end exits with 0; an
// unknown command exits with 127.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring module_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string env(const std::string& name) {
  char buf[32768];
  DWORD n = ::GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string expand(const std::string& file) {
  return !file.empty() && file[0] == '$' ? env(file.substr(1)) : file;
}

const char* handle_kind(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

void write_all(DWORD which, const std::string& bytes) {
  HANDLE h = ::GetStdHandle(which);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void report(const std::string& target, int argc, char** argv) {
  std::ofstream out(expand(target), std::ios::binary);
  out << (argc - 1) << '|';
  for (int i = 1; i < argc; ++i) out << argv[i] << '|';
  char cwd[MAX_PATH * 4];
  DWORD n = ::GetCurrentDirectoryA(sizeof cwd, cwd);
  out << '\n' << std::string(cwd, n < sizeof cwd ? n : 0) << '\n';
  out << handle_kind(STD_INPUT_HANDLE) << ' ' << handle_kind(STD_OUTPUT_HANDLE) << ' '
      << handle_kind(STD_ERROR_HANDLE) << '\n';
  out << "window " << (::GetConsoleWindow() != nullptr ? "yes" : "no") << '\n';
}

// The grandchild: the same program, told by its argument to only sleep.
bool start_grandchild(const std::string& pid_file) {
  std::wstring self = module_path();
  std::wstring line = L"\"" + self + L"\" --grandchild";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
    return false;
  std::ofstream(expand(pid_file), std::ios::binary) << info.dwProcessId;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

std::string unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
    text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--grandchild") {
    ::Sleep(30000);
    return 0;
  }
  std::wstring script = module_path();
  script.replace(script.rfind(L'.'), std::wstring::npos, L".script");
  std::ifstream in(script.c_str(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command, rest;
    words >> command;
    std::getline(words >> std::ws, rest);
    if (command.empty()) continue;
    if (command == "exit") return std::atoi(rest.c_str());
    if (command == "echo") {
      write_all(STD_OUTPUT_HANDLE, unquote(rest) + "\n");
    } else if (command == "sleep" || command == "/bin/sleep") {
      ::Sleep(static_cast<DWORD>(std::atof(rest.c_str()) * 1000));
    } else if (command == "exec" && rest.rfind("/bin/sleep ", 0) == 0) {
      ::Sleep(static_cast<DWORD>(std::atof(rest.c_str() + 11) * 1000));
      return 0;
    } else if (command == "trap") {
    } else if (line == "while :; do :; done") {
      for (volatile bool spin = true; spin;) {
      }
    } else if (line == "kill -KILL $$") {
      ::TerminateProcess(::GetCurrentProcess(), 0xFFFFFFFF);
    } else if (command == "loud") {
      std::string block(1 << 16, 'x');
      for (long left = std::atol(rest.c_str()); left > 0; left -= static_cast<long>(block.size())) {
        if (left < static_cast<long>(block.size())) block.resize(static_cast<size_t>(left));
        write_all(STD_OUTPUT_HANDLE, block);
        write_all(STD_ERROR_HANDLE, block);
      }
    } else if (command == "grandchild") {
      if (!start_grandchild(rest)) return 126;
    } else if (command == "report") {
      report(rest, argc, argv);
    } else {
      std::fprintf(stderr, "gh_stub: unknown command: %s\n", line.c_str());
      return 127;
    }
  }
  return 0;
}
