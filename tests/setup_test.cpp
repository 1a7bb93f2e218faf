// `qel setup` run as a user runs it, against real project and home
// directories: what it writes into the hosts' files, what it keeps of
// theirs, and what it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "other_user.h"
#include "test_support.h"

namespace qel {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Env = std::map<std::string, std::optional<std::string>>;

// Every file qel setup writes for a project, by host.
const std::map<std::string, std::vector<std::string>> PROJECT_FILES = {
    {"claude-code",
     {".claude/settings.json", ".mcp.json", ".claude/commands/ostrel-sync-setup.md"}},
    {"codex",
     {".codex/hooks.json", ".codex/config.toml", ".codex/skills/ostrel-sync-setup/SKILL.md"}},
};

// These four events are each checked on their own below. SessionStart is the odd one out: its
// command alone carries an extra --sync-offer.
const char* const EVENTS[] = {"SessionStart", "UserPromptSubmit", "PostToolUse", "Stop"};

class Setup : public ::testing::Test {
 protected:
  // Only the project and the user's home are made here. The qel home is left out on purpose of
  // these lines: the tests use its path as text to look for in the written files.
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(user_home());
  }
  // The qel home, the project and the user's home, each of its own.
  fs::path home() const { return tmp.path() / "qel-home"; }
  // The directory's name matters. Without --owl, the tests expect the owl in hooks and server
  // arguments to be my-project, so renaming it here breaks those expectations.
  fs::path project() const { return tmp.path() / "my-project"; }
  fs::path user_home() const { return tmp.path() / "user"; }
  // QEL_HOME set, as a user with a home of their own has it; HOME is the
  // sandbox's, so that --user never reaches the real one.
  Env env() const {
    // A nullopt value means the variable has no value at all, which is not the same as an empty
    // string. The two host variables are listed so that a developer's own settings do not decide
    // where the files go.
    return {{"QEL_HOME", home().string()},
            {"HOME", user_home().string()},
            {"CODEX_HOME", std::nullopt},
            {"CLAUDE_CONFIG_DIR", std::nullopt}};
  }
  test::ProcessResult qel(std::vector<std::string> args, const Env& extra = {}) {
    Env all = env();
    // Assignment through operator[] lets an entry in extra replace the base one, so a test can
    // pass QEL_HOME as nullopt to get the default home. An insert would keep the base value
    // instead.
    for (const auto& [k, v] : extra) all[k] = v;
    args.insert(args.begin(), {QEL_CLI, "setup"});
    return test::run_process(args, all);
  }
  test::ProcessResult setup(const std::string& host, std::vector<std::string> more = {},
                            const Env& extra = {}) {
    // The --project pair comes first on every call made through here, so this helper cannot serve
    // --user, which qel rejects in combination with it. User-scope tests call qel() directly.
    std::vector<std::string> args = {host, "--project", project().string()};
    args.insert(args.end(), more.begin(), more.end());
    return qel(args, extra);
  }
  // Every file below `dir`, with its bytes.
  static std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // The keys are paths relative to dir, so two snapshots compare equal exactly when the same
    // names hold the same bytes. A link is recorded as "-> target" rather than by what it points
    // to, so replacing a link with a regular file of equal content still shows as a change.
    // Directories are not recorded, which is why tests about leftover directories use
    // test::entries or fs::exists as well.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file() || entry.is_symlink())
        files[fs::relative(entry.path(), dir).string()] =
            entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                               : test::read_all(entry.path());
    return files;
  }
  // Invalid JSON makes parse throw, which fails the test. The ordered type keeps members in file
  // order, and the checks on key order depend on that.
  static Json json_at(const fs::path& path) { return Json::parse(test::read_all(path)); }
  // The hook commands of `event`, in order, across its groups.
  static std::vector<std::string> commands(const Json& doc, const std::string& event) {
    // The event must exist in doc: it is const, so operator[] cannot add a missing member and must
    // not be asked for one. A hook without a command still counts, as an empty string, so an
    // unexpected entry shows up in the comparison.
    std::vector<std::string> out;
    for (const Json& group : doc["hooks"][event])
      for (const Json& hook : group["hooks"]) out.push_back(hook.value("command", ""));
    return out;
  }
  // Hook commands are shell text, so the path to the binary is expected in single quotes there.
  // The MCP files hold the path as a plain string value and are compared with QEL_CLI itself.
  static std::string quoted_qel() { return std::string("'") + QEL_CLI + "'"; }

  // GoogleTest builds a new fixture object for each test, so no test sees another's files. Within
  // one test the sandbox is shared, and loops over hosts clear the project themselves where they
  // need to.
  Sandbox tmp;
};

// Both hosts are set up one after the other in the same project without clearing it, so the checks
// after the loop also show that the second setup left the first host's server file intact.
TEST_F(Setup, FreshProjectGetsHooksServerAndCommand) {
  for (const auto& [host, files] : PROJECT_FILES) {
    SCOPED_TRACE(host);
    test::ProcessResult r = setup(host);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& file : files) {
      const fs::path path = project() / file;
      ASSERT_TRUE(fs::is_regular_file(path)) << file;
      EXPECT_THAT(r.out, HasSubstr("qel: wrote " + path.string() + " ("));
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also holds, leaving the permissions: a new
      // file is readable and writable by its owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
      if (path.parent_path() == project()) continue;  // the user's own
      ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << "the directory of " << file;
    }
    EXPECT_THAT(r.out, HasSubstr("hooks: SessionStart, UserPromptSubmit, PostToolUse, Stop)\n"));
    // The last line says what the user does next.
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    // The search for the last line starts at size - 2 to step over the closing line feed. For
    // "a\nb\n", of size 4, it starts at index 2, finds the line feed at 1, and the text from 2 on
    // is "b\n".
    EXPECT_THAT(last, StartsWith("qel: next: "));

    // The trailing space is part of the pin, so the quoted binary can follow directly. The same
    // pin is expected in the hooks and in the sync command, so that both work on the same qel
    // home.
    const std::string pin = "QEL_HOME='" + home().string() + "' ";
    // The order in PROJECT_FILES counts: index 0 must be the host's hooks file and index 2 its
    // command text. Index 0 is also the file named in the removal check further down.
    const Json hooks = json_at(project() / files[0]);
    for (const char* event : EVENTS) {
      const std::string tail = std::string(event) == "SessionStart" ? " --sync-offer" : "";
      // Comparing the whole list, not just searching it, also proves that a fresh file has no
      // second hook for the event.
      EXPECT_EQ(commands(hooks, event),
                std::vector<std::string>{pin + quoted_qel() + " hook --owl my-project" + tail})
          << event;
      EXPECT_EQ(hooks["hooks"][event][0]["hooks"][0]["timeout"], 15);
      EXPECT_FALSE(hooks["hooks"][event][0].contains("matcher")) << "every tool, every start";
    }
    const std::string command = test::read_all(project() / files[2]);
    EXPECT_THAT(command, AllOf(HasSubstr("gh auth status"),
                               HasSubstr("gh repo create qel-agent-storage --private"),
                               HasSubstr(pin + quoted_qel() + " sync enable --remote URL"),
                               HasSubstr("do not retry")));
  }
  const Json mcp = json_at(project() / ".mcp.json");
  // The whole object is compared, so an extra member would fail too. In the initializer, a list of
  // name and value pairs becomes an object, while the three strings under args become an array.
  EXPECT_EQ(mcp["mcpServers"]["qel"], Json({{"type", "stdio"},
                                            {"command", QEL_CLI},
                                            {"args", {"mcp", "--owl", "my-project"}},
                                            {"env", {{"QEL_HOME", home().string()}}}}));
  // This is compared as bytes, not as parsed TOML, so it fixes the layout as well. In a new file
  // the table header comes first, with no blank line above it.
  EXPECT_EQ(test::read_all(project() / ".codex/config.toml"),
            std::string("[mcp_servers.qel]\ncommand = \"") + QEL_CLI +
                "\"\nargs = [\"mcp\", \"--owl\", \"my-project\"]\nenv = { QEL_HOME = \"" +
                home().string() + "\" }\n");
  EXPECT_THAT(test::read_all(project() / ".codex/skills/ostrel-sync-setup/SKILL.md"),
              StartsWith("---\nname: ostrel-sync-setup\ndescription: "));
}

// A user's settings of their own, in the two-space layout the hosts write,
// without a final line feed as they write it.
const std::string CLAUDE_SETTINGS = R"j({
  "model": "opus",
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "notify-send done"
          }
        ]
      }
    ],
    "PreToolUse": [
      {
        "matcher": "Bash",
        "hooks": [
          {
            "type": "command",
            "command": "audit"
          }
        ]
      }
    ]
  },
  "permissions": {
    "allow": [
      "Bash(ls)"
    ]
  }
})j";
// Unlike the settings above, this text ends in a line feed. Having both endings in one run shows
// that removal restores whichever the file had.
const std::string MCP_SERVERS = R"j({
  "mcpServers": {
    "github": {
      "command": "gh-mcp",
      "args": []
    }
  }
}
)j";
// The comments, the spacing after the model value and the blank lines would be lost if the file
// were parsed and written out anew, so this text catches any change that stops editing it in
// place.
const std::string CODEX_CONFIG = R"j(# My Codex settings.
model = "o3"   # the one I like

[mcp_servers.docs]
command = "docs-mcp"
args = ["--port", "0"]

# Profiles below.
[profiles.fast]
model = "o4-mini"
)j";
const std::string CODEX_HOOKS = R"j({
  "hooks": {
    "SessionStart": [
      {
        "matcher": "startup",
        "hooks": [
          {
            "type": "command",
            "command": "echo hi"
          }
        ]
      }
    ]
  }
}
)j";

// A host with files the user already has. The command text is not among them, so setup has to
// create that one and --remove has to delete it again for the snapshots to match.
struct OwnFiles {
  std::string host;
  std::map<std::string, std::string> files;  // relative to the project
};
// The dry run test picks these by index, and there only the pair as a whole matters. Here each
// entry's host decides which branch of checks runs.
const OwnFiles OWN_FILES[] = {
    {"claude-code", {{".claude/settings.json", CLAUDE_SETTINGS}, {".mcp.json", MCP_SERVERS}}},
    {"codex", {{".codex/config.toml", CODEX_CONFIG}, {".codex/hooks.json", CODEX_HOOKS}}},
};

// Parent directories are made as needed, including dir itself, and existing ones are accepted.
// That lets callers remove the whole project first and have it come back here. With an empty map
// nothing is created, not even dir.
void write_files(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories((dir / name).parent_path());
    test::write_all(dir / name, bytes);
  }
}

// Each host goes through four runs: setup, the same setup again, --remove, and --remove once more.
// The snapshots taken before and after the first run are what the later runs are measured against.
TEST_F(Setup, OwnSettingsKeptInOrderAndRemoveGivesBackTheirBytes) {
  for (const OwnFiles& c : OWN_FILES) {
    SCOPED_TRACE(c.host);
    // Clearing the project keeps the first host's files out of the second host's snapshots.
    // write_files then makes the directory again.
    fs::remove_all(project());
    write_files(project(), c.files);
    const auto before = snapshot(project());

    test::ProcessResult r = setup(c.host, {"--owl", "alice"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto set_up = snapshot(project());
    const std::string qel_hook =
        "QEL_HOME='" + home().string() + "' " + quoted_qel() + " hook --owl alice";

    if (c.host == "claude-code") {
      const Json settings = json_at(project() / ".claude/settings.json");
      std::vector<std::string> keys;
      for (const auto& [key, value] : settings.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "permissions"}));
      std::vector<std::string> events;
      for (const auto& [key, value] : settings["hooks"].items()) events.push_back(key);
      // Stop and PreToolUse stand where the user had them. Of qel's four events Stop exists
      // already, so only the other three are added, at the end and in qel's own order.
      EXPECT_EQ(events, (std::vector<std::string>{"Stop", "PreToolUse", "SessionStart",
                                                  "UserPromptSubmit", "PostToolUse"}));
      EXPECT_EQ(commands(settings, "Stop"),
                (std::vector<std::string>{"notify-send done", qel_hook}));
      // PreToolUse is not an event qel hooks into, so the user's entry must be alone there.
      EXPECT_EQ(commands(settings, "PreToolUse"), std::vector<std::string>{"audit"});
      EXPECT_THAT(set_up.at(".claude/settings.json"), Not(EndsWith("\n")))
          << "the file's own ending kept";
      const Json mcp = json_at(project() / ".mcp.json");
      std::vector<std::string> servers;
      for (const auto& [key, value] : mcp["mcpServers"].items()) servers.push_back(key);
      EXPECT_EQ(servers, (std::vector<std::string>{"github", "qel"}));
      EXPECT_EQ(mcp["mcpServers"]["github"], Json::parse(MCP_SERVERS)["mcpServers"]["github"]);
    } else {
      const std::string config = set_up.at(".codex/config.toml");
      // The user's text already ends in a line feed, so the one added before the header makes a
      // blank line between the last profile and qel's table.
      EXPECT_EQ(config, CODEX_CONFIG + "\n[mcp_servers.qel]\ncommand = \"" + QEL_CLI +
                            "\"\nargs = [\"mcp\", \"--owl\", \"alice\"]\nenv = { QEL_HOME = \"" +
                            home().string() + "\" }\n")
          << "the user's text, comments and all, then qel's table alone";
      const Json hooks = json_at(project() / ".codex/hooks.json");
      EXPECT_EQ(commands(hooks, "SessionStart"),
                (std::vector<std::string>{"echo hi", qel_hook + " --sync-offer"}));
      EXPECT_EQ(hooks["hooks"]["SessionStart"][0]["matcher"], "startup");
    }

    test::ProcessResult again = setup(c.host, {"--owl", "alice"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_THAT(again.out, StartsWith("qel: nothing to change: "));
    EXPECT_EQ(snapshot(project()), set_up) << "a second run changes nothing";

    // No --owl is given here although the entries were written for alice: removal has to recognise
    // them without being told the owl.
    test::ProcessResult removed = setup(c.host, {"--remove"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(snapshot(project()), before) << removed.out;
    test::ProcessResult nothing = setup(c.host, {"--remove"});
    EXPECT_THAT(nothing.out, StartsWith("qel: nothing to remove: "));
  }
}

// An unrelated file stands in for the user's own content. The check lists the entries of the
// project directory instead of taking a snapshot, because an empty .claude or .codex left behind
// would not appear in a snapshot.
TEST_F(Setup, RemoveOfAFreshSetupLeavesTheProjectAsItWas) {
  test::write_all(project() / "README", "mine\n");
  for (const auto& [host, files] : PROJECT_FILES) {
    SCOPED_TRACE(host);
    ASSERT_EQ(setup(host).exit_code, 0);
    test::ProcessResult r = setup(host, {"--remove"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("qel: removed " + (project() / files[0]).string()));
    EXPECT_EQ(test::entries(project()), std::vector<std::string>{"README"})
        << "files holding only qel's entries, and the directories they made, are gone";
  }
}

// qel's entries are known by their command: one left by a qel that lived
// elsewhere, for another owl, is replaced where it stands.
TEST_F(Setup, EntriesOfAnEarlierQelAreReplacedInPlace) {
  // Two old entries of different form: one with a home, a quoted path, an owl and its own timeout,
  // placed between the user's hooks, and a bare one alone in a second group. Both must be
  // recognised as qel's.
  write_files(project(), {{".claude/settings.json", R"j({"hooks": {"Stop": [
      {"matcher": "", "hooks": [{"type": "command", "command": "before"},
                                {"type": "command", "command": "QEL_HOME=/old '/opt/old/qel' hook --owl bob", "timeout": 3},
                                {"type": "command", "command": "after"}]},
      {"hooks": [{"type": "command", "command": "/usr/bin/qel hook"}]}]}})j"}});
  ASSERT_EQ(setup("claude-code", {"--owl", "alice"}).exit_code, 0);
  const Json settings = json_at(project() / ".claude/settings.json");
  const std::string qel_hook =
      "QEL_HOME='" + home().string() + "' " + quoted_qel() + " hook --owl alice";
  // Four commands become three: the entry between "before" and "after" is rewritten in place, and
  // the bare one is dropped rather than updated, since the event would otherwise run qel twice.
  EXPECT_EQ(commands(settings, "Stop"), (std::vector<std::string>{"before", qel_hook, "after"}))
      << "the second, now empty, group of qel's went";
  EXPECT_EQ(settings["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(settings["hooks"]["Stop"][0]["matcher"], "");

  // The old table will sit between a blank line that ends head and one that starts tail. Keeping
  // them as separate strings lets the checks below say exactly which bytes may change.
  const std::string head = "# mine\n[mcp_servers.a]\ncommand = \"a\"\n\n";
  const std::string tail = "\n# the next table's comment\n[mcp_servers.z]\ncommand = \"z\"\n";
  write_files(project(), {{".codex/config.toml",
                           head +
                               "[mcp_servers.qel]\ncommand = '/opt/old/qel'\nargs = [\"mcp\", "
                               "\"--owl\", \"bob\"]\n" +
                               tail}});
  // With QEL_HOME unset there is no home to record, so the new table is expected without an env
  // line.
  ASSERT_EQ(setup("codex", {"--owl", "alice"}, {{"QEL_HOME", std::nullopt}}).exit_code, 0);
  EXPECT_EQ(test::read_all(project() / ".codex/config.toml"),
            head + "[mcp_servers.qel]\ncommand = \"" + QEL_CLI +
                "\"\nargs = [\"mcp\", \"--owl\", \"alice\"]\n" + tail);
  ASSERT_EQ(setup("codex", {"--remove"}).exit_code, 0);
  // Between head and tail there were two blank lines around the table. Taking the first character
  // off tail leaves one, so the neighbouring tables stay separated and the comment stays with its
  // table.
  EXPECT_EQ(test::read_all(project() / ".codex/config.toml"), head + tail.substr(1))
      << "the table and the blank line before it";
}

// Both hosts' own files are in place at once, so each dry run has existing files to plan changes
// for as well as a command file to create. The report must name them all while the snapshot stays
// equal.
TEST_F(Setup, DryRunChangesNothing) {
  write_files(project(), OWN_FILES[1].files);
  write_files(project(), OWN_FILES[0].files);
  const auto before = snapshot(project());
  for (const auto& [host, files] : PROJECT_FILES) {
    SCOPED_TRACE(host);
    test::ProcessResult r = setup(host, {"--dry-run"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& file : files)
      EXPECT_THAT(r.out, HasSubstr("qel: would write " + (project() / file).string() + " ("));
    EXPECT_THAT(r.out, EndsWith("qel: dry run: nothing was changed\n"));
    EXPECT_EQ(snapshot(project()), before);
  }
  EXPECT_THAT(setup("codex", {"--dry-run"}).out, HasSubstr("\n  + [mcp_servers.qel]\n"));
}

struct Refused {
  const char* name;
  std::string host;
  std::string file;
  std::string bytes;
  std::string why;
  bool remove_refused;  // false: --remove finds nothing of qel's to take out
};
// There are three kinds of case: files that do not parse, files whose structure has no place for
// qel's entry, and files where qel's name or path is taken by something it does not recognise as
// its own. In the two cases marked false no qel entry exists, so --remove succeeds without
// touching the file.
const Refused REFUSED[] = {
    {"not JSON", "claude-code", ".claude/settings.json", "{\"hooks\": {", "not valid JSON", true},
    {"an array", "claude-code", ".claude/settings.json", "[1, 2]\n", "not a JSON object", true},
    {"hooks not an object", "codex", ".codex/hooks.json", "{\"hooks\": []}\n",
     "\"hooks\" is not an object", true},
    {"event not an array", "claude-code", ".claude/settings.json", "{\"hooks\": {\"Stop\": {}}}",
     "hooks for Stop are not an array", false},
    {"someone else's qel server", "claude-code", ".mcp.json",
     "{\"mcpServers\": {\"qel\": {\"command\": \"npx\", \"args\": [\"qel-server\"]}}}",
     "not one qel wrote", true},
    {"not TOML", "codex", ".codex/config.toml", "model = \n", "not valid TOML (line 1", true},
    {"someone else's qel table", "codex", ".codex/config.toml",
     "[mcp_servers.qel]\ncommand = \"npx\"\nargs = [\"qel-server\"]\n", "not a table qel wrote",
     true},
    {"qel's table split in two", "codex", ".codex/config.toml",
     "[mcp_servers.qel]\ncommand = \"/usr/bin/qel\"\nargs = [\"mcp\"]\n\n[mcp_servers.qel.env]\n"
     "QEL_HOME = \"/x\"\n",
     "not a table qel wrote", true},
    {"inline mcp_servers", "codex", ".codex/config.toml",
     "mcp_servers = { docs = { command = \"d\" } }\n", "cannot be added", false},
    {"a command file of the user's", "claude-code", ".claude/commands/ostrel-sync-setup.md",
     "my own\n", "not the file qel writes", true},
};

TEST_F(Setup, FilesItCannotReadAsMeantAreRefusedUnchanged) {
  for (const Refused& c : REFUSED) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project());
    write_files(project(), {{c.file, c.bytes}});
    const auto before = snapshot(project());
    // The empty string stands for a plain setup. It is not passed on as an argument, which is what
    // the test on the first character is for.
    for (const char* mode : {"", "--remove"}) {
      std::vector<std::string> more;
      if (*mode) more.push_back(mode);
      if (*mode && !c.remove_refused) {
        EXPECT_EQ(setup(c.host, more).exit_code, 0);
        EXPECT_EQ(snapshot(project()), before);
        continue;
      }
      test::ProcessResult r = setup(c.host, more);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, AllOf(StartsWith("qel: refusing " + (project() / c.file).string() + ": "),
                               HasSubstr(c.why), EndsWith("; nothing was changed\n")));
      EXPECT_EQ(r.out, "");
      // The host's other files do not exist yet and would show up in the snapshot if written. So
      // all of them have to be judged before the first is written, and a change that writes as it
      // goes would fail here.
      EXPECT_EQ(snapshot(project()), before) << "no other file written either";
    }
  }
}

TEST_F(Setup, UserScopeWritesTheHostsOwnDirectories) {
  // Claude Code keeps user-scope MCP servers in its state file, among
  // members of its own.
  const std::string state = "{\n  \"numStartups\": 3,\n  \"projects\": {}\n}";
  // The text has no final line feed and an empty object as its last member; after --remove it must
  // come back byte for byte.
  test::write_all(user_home() / ".claude.json", state);
  test::ProcessResult r = qel({"claude-code", "--user"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json settings = json_at(user_home() / ".claude/settings.json");
  const std::string pin = "QEL_HOME='" + home().string() + "' ";
  EXPECT_EQ(commands(settings, "UserPromptSubmit"),
            std::vector<std::string>{pin + quoted_qel() + " hook"})
      << "without --owl the hook names the owl after each session's directory";
  EXPECT_EQ(commands(settings, "SessionStart"),
            std::vector<std::string>{pin + quoted_qel() + " hook --sync-offer"});
  const Json claude = json_at(user_home() / ".claude.json");
  EXPECT_EQ(claude["numStartups"], 3);
  EXPECT_EQ(claude["mcpServers"]["qel"]["args"], Json({"mcp"}));
  EXPECT_TRUE(fs::exists(user_home() / ".claude/commands/ostrel-sync-setup.md"));
  ASSERT_EQ(qel({"claude-code", "--user", "--remove"}).exit_code, 0);
  EXPECT_EQ(test::read_all(user_home() / ".claude.json"), state);
  // Setup made this directory, so removing the last file in it must take the directory away too.
  EXPECT_FALSE(fs::exists(user_home() / ".claude"));

  // CODEX_HOME moves Codex's directory; CLAUDE_CONFIG_DIR Claude Code's.
  const fs::path codex_home = tmp.path() / "codex-home";
  const fs::path claude_dir = tmp.path() / "claude-dir";
  // These have to exist before the runs: a CODEX_HOME that names a missing directory is an error,
  // as the end of this test shows.
  fs::create_directories(codex_home);
  fs::create_directories(claude_dir);
  const Env moved = {{"CODEX_HOME", codex_home.string()},
                     {"CLAUDE_CONFIG_DIR", claude_dir.string()}};
  ASSERT_EQ(qel({"codex", "--user", "--owl", "all"}, moved).exit_code, 0);
  ASSERT_EQ(qel({"claude-code", "--user"}, moved).exit_code, 0);
  EXPECT_EQ(test::entries(codex_home),
            (std::vector<std::string>{"config.toml", "hooks.json", "skills"}));
  // The state file moves along with CLAUDE_CONFIG_DIR and lies inside it. Without the variable it
  // lies beside .claude, directly in the user's home.
  EXPECT_EQ(test::entries(claude_dir),
            (std::vector<std::string>{".claude.json", "commands", "settings.json"}));
  EXPECT_THAT(test::read_all(codex_home / "config.toml"),
              HasSubstr("args = [\"mcp\", \"--owl\", \"all\"]\n"));
  EXPECT_FALSE(fs::exists(user_home() / ".codex"));
  test::ProcessResult missing =
      qel({"codex", "--user"}, {{"CODEX_HOME", (tmp.path() / "none").string()}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("CODEX_HOME is " + (tmp.path() / "none").string()));
}

// Codex starts its MCP servers without the session's environment: a home
// chosen through QEL_HOME goes into the server's env, and into the hooks'
// commands, so that both meet in it. The default home needs neither.
TEST_F(Setup, CodexServerGetsQelHomeOnlyWhenNotTheDefault) {
  const fs::path relative_home = "rel-home";
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen ? "QEL_HOME set" : "default home");
    // Without this, the second round would start from the file written with an env line, and would
    // test its update rather than a fresh setup.
    fs::remove_all(project());
    fs::create_directories(project());
    Env extra = {{"QEL_HOME", chosen ? std::optional<std::string>(home().string()) : std::nullopt},
                 {"XDG_DATA_HOME", std::nullopt}};
    ASSERT_EQ(setup("codex", {}, extra).exit_code, 0);
    const std::string config = test::read_all(project() / ".codex/config.toml");
    const Json hooks = json_at(project() / ".codex/hooks.json");
    if (chosen) {
      EXPECT_THAT(config, HasSubstr("\nenv = { QEL_HOME = \"" + home().string() + "\" }\n"));
      // The pattern ends with the quote closing the home, a space, and the quote opening the
      // binary's path, so nothing else may stand between the two.
      EXPECT_THAT(commands(hooks, "Stop")[0], StartsWith("QEL_HOME='" + home().string() + "' '"));
    } else {
      EXPECT_THAT(config, Not(HasSubstr("env")));
      EXPECT_THAT(commands(hooks, "Stop")[0], StartsWith(quoted_qel() + " hook"));
    }
  }
}

TEST_F(Setup, ALinkAnotherAccountPlantedIsNotFollowed) {
  QEL_SKIP_WITHOUT_OTHER_USER();
  // A project others may write into, as a shared checkout can be.
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The other account needs only the execute bit to pass through the sandbox directory, but write
  // permission here to create an entry in the project.
  fs::permissions(project(), fs::perms::all);
  const fs::path victim = tmp.path() / "victim.json";
  test::write_all(victim, "{\"keep\": true}\n");
  test::ChildPipe done;
  // The link is made in a child process running as the other user, because a link's owner is
  // whoever creates it. The error_code overload turns a failure into exit status 1, which the
  // parent checks before going on.
  const int child = test::fork_as_other_user([&] {
    std::error_code ec;
    fs::create_symlink(victim, project() / ".mcp.json", ec);
    return ec ? 1 : 0;
  });
  ASSERT_EQ(test::wait_child(child), 0);
  // The snapshot covers the whole sandbox, so it holds the link's target as well as the project.
  // Neither the target nor the host's other files may have changed after the refusal.
  const auto before = snapshot(tmp.path());
  test::ProcessResult r = setup("claude-code");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, AllOf(StartsWith("qel: refusing " + (project() / ".mcp.json").string()),
                           HasSubstr("owned by uid 65534"), HasSubstr("not followed")));
  EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(Setup, ALinkOfTheUsersOwnIsFollowed) {
  const fs::path dotfiles = tmp.path() / "dotfiles" / "settings.json";
  fs::create_directories(dotfiles.parent_path());
  test::write_all(dotfiles, "{\"model\": \"opus\"}\n");
  fs::create_directories(project() / ".claude");
  fs::create_symlink(dotfiles, project() / ".claude/settings.json");
  ASSERT_EQ(setup("claude-code").exit_code, 0);
  // The new content must be written to the target. Replacing the path by a new file would turn the
  // link into a regular file and leave the user's real settings without the hooks.
  EXPECT_TRUE(fs::is_symlink(project() / ".claude/settings.json"));
  EXPECT_EQ(json_at(dotfiles)["model"], "opus");
  EXPECT_EQ(commands(json_at(dotfiles), "Stop").size(), 1u);
  // A link to nothing is not followed: the file it would create lies where
  // the link's maker chose.
  fs::create_symlink(tmp.path() / "nowhere.toml", project() / "dangling");
  fs::create_directories(project() / ".codex");
  fs::create_symlink(tmp.path() / "nowhere.toml", project() / ".codex/config.toml");
  test::ProcessResult r = setup("codex");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("which is missing: not followed"));
  // Opening the link for writing would have created this file, so its absence shows that the
  // refusal came before any such attempt.
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere.toml"));
}

// A wrong command line exits with 2, while a file that qel refuses exits with 1. In the last case
// the line break in the owl id appears as a question mark, which keeps the message on one line.
TEST_F(Setup, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"vim"}, 2, "HOST"},
      {{"codex", "--project", (tmp.path() / "none").string()}, 2, "is not a directory"},
      {{"codex", "--user", "--project", project().string()}, 2, "excludes"},
      {{"codex", "--project", project().string(), "--owl", "a/b"},
       2,
       "qel: not a valid owl id: 'a/b': it holds a slash (see 'qel setup --help')\n"},
      {{"codex", "--project", project().string(), "--owl", "two\nlines"},
       2,
       "qel: not a valid owl id: 'two?lines': it holds a line break (see 'qel setup --help')\n"},
  };
  for (const Case& c : cases) {
    test::ProcessResult r = qel(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // The project starts empty and none of the cases may write to it, so one check serves them all
    // and also catches a directory made too early.
    EXPECT_TRUE(fs::is_empty(project()));
  }
  // Without --project: the current directory, its owl named after it.
  test::ProcessResult r = test::run_process(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" setup codex", "sh", project().string(), QEL_CLI},
      env());
  // In the shell call above, "sh" fills $0, so the project is $1 and the binary $2, and neither
  // needs quoting into the script. With exec the shell is replaced by qel, whose own status is
  // seen here.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(test::read_all(project() / ".codex/config.toml"),
              HasSubstr("\"--owl\", \"my-project\""));
}

}  // namespace
}  // namespace qel
