#ifndef QEL_TOOLS_COMMAND_LINE_H_
#define QEL_TOOLS_COMMAND_LINE_H_

// What every command of `qel` shares (command_line.cpp): its exit statuses,
// how it tells an error, and how it reads an owl id, a duration, a limit and
// standard input.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace qel {

constexpr int FAILURE = 1;
// A command line that cannot be acted on: a bad option or an invalid owl id.
constexpr int USAGE_ERROR = 2;

// The help of every command's OWL argument.
inline constexpr const char* OWL_HELP = "the owl id, which names its perch";

// Writes "qel: <message>" on standard error, without the library's kind
// names.
void say(std::string_view message);

// As say, then returns `status`.
int report(int status, std::string_view message);

// The usage error of a command line, as one line and a pointer to the help
// of `command` ("send", "sync remind-later"; empty for the whole).
std::string usage_error(const std::string& what, const std::string& command);

// Names the command whose help later usage errors point to, once the command
// line is parsed.
void set_usage_command(std::string command);

// Writes the usage error `what` of the parsed command; returns USAGE_ERROR.
int usage(const std::string& what);

// A fatal error of the library's as a user is told it, on one line: what is
// wrong and what to do.
std::string fatal_text(std::string_view message);

// `path` made safe for a terminal.
std::string shown(const std::filesystem::path& path);

// Why `owl` names no perch, for a user to mend, or an empty text when it
// does.
std::string owl_id_problem(std::string_view owl);

// The usage error of `owl` as an owl id, naming it and why it names no
// perch ("not a valid owl id: 'a/b': it holds a slash"), or an empty text
// when it names one. Touches nothing: every command checks its ids here.
std::string owl_id_error(std::string_view owl);

// As owl_id_error, written as the parsed command's usage error. Returns
// whether `owl` is a valid id.
bool checked_owl_id(std::string_view owl);

enum class Home { Create, Look };

// The perch of `owl`, or nullopt after saying why. An invalid id creates
// nothing: the name (and a nested perch's parent) is checked before the disk
// is touched. A command that only looks (Home::Look) creates no home or
// owlery either, but checks the way to the perch as making it would.
std::optional<std::filesystem::path> checked_perch(const std::string& owl,
                                                   Home home = Home::Create);

// "90", "30s", "5m", "2h" or "7d" as seconds, at most 2^31; nullopt for
// anything else.
std::optional<std::int64_t> parse_duration(std::string_view text);

// The seconds of a duration option, or nullopt after saying why.
std::optional<std::int64_t> checked_duration(std::string_view option, const std::string& text);

// The check of a --limit: digits only, checked before CLI11 converts them,
// so that "abc" and "-1" are told as what --limit takes.
CLI::Validator limit_check();

// All of standard input. Throws std::runtime_error when it cannot be read.
std::string read_stdin();

// The whole of the file at `path`, or nullopt when it cannot be read.
std::optional<std::string> read_body_file(const std::string& path);

// CLI11's error as a usage error: what is wrong, naming the option and the
// value, the nearest command or option when a name was mistyped, and the
// help of the command that was being parsed.
std::string parse_error_text(const CLI::App& top, const CLI::Error& e);

// `word` (with its '=VALUE' left out) named as an option `command` lacks,
// with the nearest one it has.
std::string unknown_option(const CLI::App& command, std::string_view word);

// " Did you mean 'send'?" when a name lies within two edits of `word`.
std::string suggestion(std::string_view word, const std::vector<std::string>& names);

// The visible commands under `app`, for a suggestion.
std::vector<std::string> command_names(const CLI::App& app);

// The innermost command that the command line names, and its words after
// "qel" in `path` ("sync remind-later").
const CLI::App* parsed_command(const CLI::App& top, std::string& path);

}  // namespace qel

#endif  // QEL_TOOLS_COMMAND_LINE_H_
