// The Windows halves of the platform services, where they differ from POSIX:
// UTF-16 text, process creation and its handles, liveness, file sharing.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "qel/error.h"
#include "qel/owlery.h"
#include "qel/socket_address.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Goes past set_env so that a test can store UTF-16 that no valid UTF-8 yields, such as a lone
// surrogate. The function returns void because ASSERT_TRUE needs that, and a failure ends only
// this helper, not the calling test.
void set_wide(const wchar_t* name, const std::wstring& value) {
  ASSERT_TRUE(::SetEnvironmentVariableW(name, value.c_str()));
}

// The owlery qel makes grants the user alone and inherits nothing.
TEST(WindowsOwlery, MadeWithAProtectedAccessListForTheUserAlone) {
  Sandbox home;
  test::set_env_var("QEL_HOME", home.path().string());
  const fs::path owlery = owlery_dir();
  // The call allocates one descriptor and points dacl into it. The list and its entries are
  // therefore valid only until LocalFree releases the descriptor, which has to come last.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(owlery.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  // Wine's ntdll exports wine_get_version and that of Windows does not. The skip also requires the
  // protected flag to be missing, so the full check still runs wherever the real list is shown.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!(control & SE_DACL_PROTECTED) && ntdll && ::GetProcAddress(ntdll, "wine_get_version")) {
    ::LocalFree(descriptor);
    GTEST_SKIP() << "Wine takes the access list (SetNamedSecurityInfoW succeeds: the owlery was "
                    "made) but shows its default one back";
  }
  // This flag keeps inheritable entries of the parent directory out of the list.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // A null list means full access for everyone, the opposite of an empty one, so it is ruled out
  // before the count is read.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  // Every kind of entry begins with the same header, so the type can be read through this cast.
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The call writes a TOKEN_USER and behind it the SID that it points to, so the buffer has to be
  // larger than the struct. A SID takes at most 68 bytes, so 256 hold both.
  char user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, size, &size));
  ::CloseHandle(token);
  // SidStart is the first word of a SID stored in place in the entry, so its address serves as the
  // SID pointer.
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  ::LocalFree(descriptor);
}

TEST(WindowsEnv, ReadsUtf16AsUtf8AndTellsLoneSurrogates) {
  const struct {
    const char* what;
    std::wstring value;
    EnvValue::Kind kind;
    // A lone surrogate appears as the three bytes its code would take in UTF-8: D800 gives ED A0
    // 80. A proper pair becomes one four-byte form instead, as U+1F600 gives F0 9F 98 80.
    std::string raw;
  } cases[] = {
      {"ascii", L"C:\\Users\\u", EnvValue::Kind::Present, "C:\\Users\\u"},
      {"empty", L"", EnvValue::Kind::Present, ""},
      {"two- and three-byte forms", L"\u00e9\u20ac", EnvValue::Kind::Present,
       "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate pair", L"\U0001F600", EnvValue::Kind::Present, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", std::wstring(L"a") + L'\xD800', EnvValue::Kind::NotUnicode,
       "a\xED\xA0\x80"},
      {"lone low surrogate", std::wstring(1, L'\xDC00') + L"b", EnvValue::Kind::NotUnicode,
       "\xED\xB0\x80"
       "b"},
      {"pair the wrong way round", std::wstring{L'\xDC00', L'\xD800'}, EnvValue::Kind::NotUnicode,
       "\xED\xB0\x80\xED\xA0\x80"},
      {"longer than a first guess", std::wstring(5000, L'x'), EnvValue::Kind::Present,
       std::string(5000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_wide(L"QEL_TEST_VAR", c.value);
    EnvValue v = read_env("QEL_TEST_VAR");
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.raw, c.raw);
  }
  // A null value removes the variable, which reads as NotPresent, unlike the empty value in the
  // table.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QEL_TEST_VAR", nullptr));
  EXPECT_EQ(read_env("QEL_TEST_VAR").kind, EnvValue::Kind::NotPresent);
}

TEST(WindowsEnv, SetAndUnsetRefuseWhatWindowsCannotHold) {
  EXPECT_TRUE(set_env("QEL_TEST_VAR", "\xC3\xA9t\xC3\xA9"));
  wchar_t buf[16];
  // The call returns the length in UTF-16 units without the terminator: 3 here, although the UTF-8
  // form has five bytes.
  EXPECT_EQ(::GetEnvironmentVariableW(L"QEL_TEST_VAR", buf, 16), 3u);
  EXPECT_EQ(std::wstring(buf), L"\u00e9t\u00e9");

  // The byte FF has no UTF-16 form, and a value with a NUL would be cut short there, since Windows
  // takes the value as a terminated string. The explicit length of 3 keeps the NUL in the second
  // value.
  for (const std::string& bad : {std::string("x\xFF"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(set_env("QEL_TEST_VAR", bad));
  }
  // An equals sign separates name and value in the environment, so it cannot be part of this name.
  EXPECT_FALSE(set_env("A=B", "x"));
  EXPECT_FALSE(set_env("", "x"));
  EXPECT_EQ(read_env("QEL_TEST_VAR").raw, "\xC3\xA9t\xC3\xA9") << "left as it was";

  EXPECT_TRUE(unset_env("QEL_TEST_VAR"));
  EXPECT_EQ(read_env("QEL_TEST_VAR").kind, EnvValue::Kind::NotPresent);
  EXPECT_TRUE(unset_env("QEL_TEST_VAR")) << "removing what is not there";
}

TEST(WindowsPaths, Utf8FormsOfWidePaths) {
  EXPECT_EQ(path_to_utf8(fs::path(L"C:\\h\u00e9\U0001F600")), "C:\\h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(path_from_utf8("C:\\h\xC3\xA9\xF0\x9F\x98\x80").native(), L"C:\\h\u00e9\U0001F600");
  // A lone surrogate or a NUL gives no result at all, not a text with replacement characters that
  // would name another file.
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring(L"a") + L'\xD800')), std::nullopt);
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring(L"a\0b", 3))), std::nullopt);
}

TEST(WindowsPaths, BytesWithoutAWindowsFormStayDistinctAndHaveNoUtf8Form) {
  // A byte that cannot be decoded becomes the lone low surrogate DC00 plus the byte: FF gives
  // DCFF, and NUL gives DC00. Valid UTF-8 never decodes to a lone surrogate, so such a path cannot
  // coincide with that of a well-formed name.
  const fs::path ff = path_from_utf8("owl-\xFF");
  const fs::path fe = path_from_utf8("owl-\xFE");
  const fs::path nul = path_from_utf8(std::string("owl-\0", 5));
  EXPECT_EQ(ff.native(), std::wstring(L"owl-") + L'\xDCFF');
  EXPECT_NE(ff, fe);
  EXPECT_EQ(nul.native(), std::wstring(L"owl-") + L'\xDC00');
  for (const fs::path& p : {ff, fe, nul}) EXPECT_EQ(path_to_utf8(p), std::nullopt);
  // A cut-off sequence keeps the bytes that follow it.
  EXPECT_EQ(path_from_utf8("\xC3"
                           "a")
                .native(),
            std::wstring(1, L'\xDCC3') + L"a");
}

// The codes of GetLastError, as the Windows halves report them, carry the
// kind of the POSIX error they stand for.
TEST(WindowsErrors, SystemCodesCarryTheirPortableKind) {
  // Codes may share a kind, as both not-found codes do, and a code without a portable counterpart
  // reads as Other.
  const std::pair<DWORD, const char*> cases[] = {
      {ERROR_FILE_NOT_FOUND, "NotFound"},        {ERROR_PATH_NOT_FOUND, "NotFound"},
      {ERROR_ACCESS_DENIED, "PermissionDenied"}, {ERROR_ALREADY_EXISTS, "AlreadyExists"},
      {ERROR_FILE_EXISTS, "AlreadyExists"},      {ERROR_DIRECTORY, "NotADirectory"},
      {ERROR_DISK_FULL, "StorageFull"},          {ERROR_WRITE_PROTECT, "ReadOnlyFilesystem"},
      {ERROR_SHARING_VIOLATION, "ResourceBusy"}, {ERROR_CANT_RESOLVE_FILENAME, "Other"},
  };
  for (const auto& [code, kind] : cases) {
    std::error_code ec(static_cast<int>(code), std::system_category());
    // Only the end is compared, because the text before it comes from the system and may vary with
    // its language.
    EXPECT_THAT(describe_error(ec),
                ::testing::EndsWith(" (os error " + std::to_string(code) + ", kind " + kind + ")"));
  }
  Sandbox dir;
  test::write_all(dir.path() / "file", "x");
  // A regular file in the middle of a path gives NotFound on Windows, where POSIX reports
  // NotADirectory.
  std::expected<void, std::error_code> written = write_file(dir.path() / "file" / "x", "y");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().category(), std::system_category());
  EXPECT_THAT(describe_error(written.error()), ::testing::EndsWith(", kind NotFound)"));
}

TEST(WindowsHome, DefaultRuleOfThisPlatform) {
  Sandbox dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // QEL_HOME and LOCALAPPDATA would both come before USERPROFILE, so they have to be gone for the
  // profile to decide.
  test::unset_env_var("QEL_HOME");
  test::unset_env_var("LOCALAPPDATA");
  // An empty profile gives a home relative to the current directory.
  test::set_env_var("USERPROFILE", "");
  EXPECT_EQ(qel_home_dir(), fs::path("AppData") / "Local" / "qel");
  EXPECT_TRUE(fs::is_directory(dir.path() / "AppData" / "Local" / "qel"));
  fs::current_path(before);  // Windows cannot remove the current directory

  // The lone surrogate in the profile is shown as its three bytes, each escaped.
  test::set_env_var("USERPROFILE", "C:\\x" + test::NOT_UNICODE);
  EXPECT_EQ(test::fatal_message([] { qel_home_dir(); }),
            "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode(C:\\x\\xed\\xa0\\x80)");
}

// The stand-in as the console program gh is, which these tests of process
// creation need (test::write_gh_stub's has no console).
void write_console_gh_stub(const fs::path& dir, const std::string& body) {
  test::write_gh_stub(dir, body);
  // The copy has to come last, so that the console program is the gh.exe that stays. Without
  // overwrite_existing it would fail on a file already there.
  fs::copy_file(QEL_GH_CONSOLE_STUB, dir / "gh.exe", fs::copy_options::overwrite_existing);
}

// Each test gets a fresh bin_ as its whole search path, so gh is found only once the test has put
// it there. Reports go to out_, apart from the programs.
class WindowsProcess : public ::testing::Test {
 protected:
  void SetUp() override { test::use_path_only(bin_.path()); }

  // What the stand-in saw, written by its report command.
  std::string run_reporting(const std::vector<std::string>& args, StdinMode mode) {
    // The child learns where to write through its environment, so the variable has to be set
    // before the spawn.
    test::set_env_var("QEL_TEST_OUT", (out_.path() / "seen").string());
    write_console_gh_stub(bin_.path(), "report $QEL_TEST_OUT");
    auto child = spawn_program("gh", args, mode);
    EXPECT_TRUE(test::ok(child));
    // ASSERT macros need a void function, so a failed spawn is handled by an explicit return.
    if (!child) return "";
    // The report is read only after the child has ended, so it is complete.
    WaitResult ended = wait_for_exit(**child);
    EXPECT_EQ(ended.state, WaitResult::State::Exited);
    EXPECT_EQ(ended.exit_code, 0);
    return test::read_all(out_.path() / "seen");
  }

  Sandbox bin_, out_;
};

TEST_F(WindowsProcess, ArgumentsArriveUnchangedWithNullStreamsAndNoWindow) {
  // A Windows command line is a single string that the child splits again. These arguments cover
  // what goes wrong in that: spaces, an empty argument, a quote, a backslash that would swallow
  // the closing quote, and backslashes just before a quote.
  const std::vector<std::string> args = {"--version",  "two words",       "",         "q\"uote",
                                         "trailing\\", "back\\\\\"slash", "tab\there"};
  // The count comes first and each argument ends in a bar, so a lost, split or merged one shows.
  // The text starts 7|--version|two words|| where the double bar is the empty argument.
  std::string want = std::to_string(args.size()) + "|";
  for (const auto& a : args) want += a + "|";
  // The null device is a character device, hence char for each of the three streams.
  want += "\n" + fs::current_path().string() + "\nchar char char\nwindow no\n";
  EXPECT_EQ(run_reporting(args, StdinMode::NullDevice), want);
}

// Starts a child that runs for a while, with a pipe whose write end this
// process holds as an inheritable handle. Returns how long a read on the
// pipe took once our own write end was closed: at once when the child did
// not inherit it, else only when the child ended.
milliseconds pipe_eof_delay(StdinMode mode) {
  // TRUE makes both ends inheritable, so a spawn that passes on every inheritable handle would
  // give the child a copy of the write end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end, write_end;
  EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  auto child = spawn_program("gh", {}, mode);
  EXPECT_TRUE(test::ok(child));
  ::CloseHandle(write_end);
  // Nothing is ever written to the pipe, so the read ends only when the last write handle is
  // closed. The clock starts after ours is closed, and the result of the read does not matter.
  auto start = std::chrono::steady_clock::now();
  char c;
  DWORD n;
  ::ReadFile(read_end, &c, 1, &n, nullptr);
  auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  ::CloseHandle(read_end);
  return took;
}

TEST_F(WindowsProcess, ChildInheritsOnlyItsStandardHandles) {
  // The child sleeps two seconds and the limit is one, so a leaked handle shows as a delay of
  // about two seconds, with room for a slow machine on either side.
  write_console_gh_stub(bin_.path(), "sleep 2");
  // Inherit is tried as well, since passing on our standard input must not take other handles
  // along.
  for (StdinMode mode : {StdinMode::NullDevice, StdinMode::Inherit}) {
    SCOPED_TRACE(mode == StdinMode::Inherit ? "inherit" : "null device");
    EXPECT_LT(pipe_eof_delay(mode), milliseconds(1000));
  }
}

TEST_F(WindowsProcess, InheritedStdinIsOurs) {
  // The pipe is not inheritable, so the spawn has to get it to the child without changing the flag
  // on our handle, which is checked at the end.
  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE read_end, write_end;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &plain, 0));
  HANDLE ours = ::GetStdHandle(STD_INPUT_HANDLE);
  // Standard input belongs to the whole process, so the former handle is kept and put back before
  // anything is checked.
  ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, read_end));
  std::string seen = run_reporting({"--version"}, StdinMode::Inherit);
  ::SetStdHandle(STD_INPUT_HANDLE, ours);
  // The first word is the child's standard input, now our pipe; the other two streams stay on the
  // null device.
  EXPECT_THAT(seen, ::testing::EndsWith("\npipe char char\nwindow no\n"));
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(read_end, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "our own handle keeps its inheritance";
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
}

TEST_F(WindowsProcess, FoundOnPathOnlyNotInTheCurrentDirectory) {
  Sandbox cwd;
  // Windows' own program lookup tries the current directory before PATH. With gh here and bin_
  // still empty, the first spawn has to fail; once gh is in bin_ the same call succeeds, so the
  // place alone made the difference.
  write_console_gh_stub(cwd.path(), "exit 0");
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  EXPECT_FALSE(spawn_program("gh", {"--version"}, StdinMode::NullDevice));
  write_console_gh_stub(bin_.path(), "exit 0");
  EXPECT_TRUE(spawn_program("gh", {"--version"}, StdinMode::NullDevice));
  fs::current_path(before);  // Windows cannot remove the current directory
}

TEST_F(WindowsProcess, EndedChildIsGoneWhileItsHandleIsHeld) {
  // The short sleep keeps the child running while its pid is looked up and found alive.
  write_console_gh_stub(bin_.path(), "sleep 0.3\nexit 0");
  auto spawned = spawn_program("gh", {}, StdinMode::NullDevice);
  ASSERT_TRUE(test::ok(spawned));
  Child child = std::move(*spawned);
  auto pids = test::child_pids();
  // With exactly one child, the first pid is surely the one just started.
  ASSERT_EQ(pids.size(), 1u);
  auto pid = static_cast<std::uint32_t>(pids[0]);
  EXPECT_TRUE(process_alive(pid));
  ASSERT_EQ(wait_for_exit(*child).exit_code, 0);
  // Our handle keeps the process object, so OpenProcess still succeeds.
  EXPECT_FALSE(process_alive(pid));
}

// On the system clock, so that it compares with the time a registry row
// was written: a process started later reads as started later.
TEST_F(WindowsProcess, StartTimeIsOnTheSystemClockAndLaterForALaterProcess) {
  const auto before = std::chrono::system_clock::now();
  const auto own = process_start_time(test::own_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_LE(*own, before);
  // The window of an hour rules out a value on another epoch: FILETIME ticks counted from 1601 or
  // a steady clock reading would fall outside it.
  EXPECT_GT(*own, before - std::chrono::hours(1)) << "this test's process started moments ago";
  // The sleep outlasts the lookup, so the start time is read while the child still runs.
  write_console_gh_stub(bin_.path(), "sleep 5");
  auto spawned = spawn_program("gh", {}, StdinMode::NullDevice);
  ASSERT_TRUE(test::ok(spawned));
  auto pids = test::child_pids();
  // The count is tested here because its ASSERT comes only after the child is terminated. A failed
  // ASSERT before that would leave the test with the child still running.
  const auto started =
      pids.size() == 1 ? process_start_time(static_cast<std::uint32_t>(pids[0])) : std::nullopt;
  const auto after = std::chrono::system_clock::now();
  terminate(**spawned);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(started.has_value());
  // The two times may advance in different steps. The usual system timer tick is about 16
  // milliseconds, so 20 allow for one.
  EXPECT_GE(*started, before - milliseconds(20));
  EXPECT_LE(*started, after + milliseconds(20));
  // Pid 0 and the pid of an ended process both give no time, so a caller cannot take either for a
  // process that started long ago.
  EXPECT_EQ(process_start_time(0), std::nullopt);
  EXPECT_EQ(process_start_time(test::ended_process_pid()), std::nullopt);
}

// The listener a connection reached is held by the process that listens,
// and by no other.
TEST(WindowsNet, ListenerIsHeldByItsOwnProcessAlone) {
  // This process both listens and connects, so its own pid is the right answer.
  test::Endpoint listening = test::listener();
  auto connected = tcp_connect(*parse_socket_address(listening.address), std::chrono::seconds(5));
  ASSERT_TRUE(test::ok(connected));
  auto ours = tcp_listener_held_by(**connected, test::own_pid());
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll && ::GetProcAddress(ntdll, "wine_get_version")) {
    // The call has to fail here, not answer false, because false would say that some other process
    // holds the listener.
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error(), std::errc::function_not_supported) << ours.error().message();
    GTEST_SKIP() << "Wine's TCP table names no owning process, so who holds a listener cannot be "
                    "told there; the call says so, and delivery takes the listener for the "
                    "agent's, as it does its owner";
  }
  ASSERT_TRUE(test::ok(ours));
  EXPECT_TRUE(*ours);
  // A call that ignored its pid argument would pass the check above but not this one. The no is a
  // successful result holding false, apart from an error.
  auto other = tcp_listener_held_by(**connected, test::ended_process_pid());
  ASSERT_TRUE(test::ok(other));
  EXPECT_FALSE(*other);
}

TEST(WindowsFiles, WriteFileOverwritesAHiddenFile) {
  Sandbox dir;
  fs::path file = dir.path() / "hidden";
  test::write_all(file, "old content");
  // Windows refuses to open a hidden file for overwriting by CREATE_ALWAYS unless the hidden
  // attribute is given again, so a plain overwrite would fail with access denied.
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_TRUE(test::ok(write_file(file, "new")));
  EXPECT_EQ(test::read_all(file), "new");
}

TEST(WindowsFiles, ReplaceWaitsForAReaderToLetGo) {
  Sandbox dir;
  fs::path file = dir.path() / "settings.json";
  test::write_all(file, "old");
  // The reader shares reading, writing and deletion, yet Windows can still refuse to replace a
  // file while a handle to it is open.
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The thread takes over closing the handle. It lets go after 200 milliseconds, so the
  // replacement begins while the file is still held.
  std::thread release([reader] {
    std::this_thread::sleep_for(milliseconds(200));
    ::CloseHandle(reader);
  });
  auto replaced = replace_file(file, "new");
  // The thread is joined before the checks, since destroying a thread that is still joinable ends
  // the program.
  release.join();
  EXPECT_TRUE(test::ok(replaced));
  EXPECT_EQ(test::read_all(file), "new");
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{file}) << "temporary file left behind";
}

}  // namespace
}  // namespace qel
