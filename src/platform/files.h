#ifndef QEL_PLATFORM_FILES_H_
#define QEL_PLATFORM_FILES_H_

// Small file-system helpers shared by the stores. Every descriptor they open
// is close-on-exec, so no child process inherits one. What they create is
// private whatever the umask: directories 0700, files 0600 (POSIX).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel {

// True when a metadata query on `path` (links followed) succeeds; any failure
// counts as missing. Entries of every type count, regular files included.
bool path_exists(const std::filesystem::path& path);

// Creates `path` with every missing parent, each with mode 0700. Succeeds
// when the directory exists already, also when another process made it in
// between. On failure returns the error.
[[nodiscard]] std::expected<void, std::error_code> create_dir_all(
    const std::filesystem::path& path);

// Reads the whole of the regular file `path`. The open never waits (a FIFO
// has no writer to wait for) and anything but a regular file is refused:
// is_a_directory for a directory, invalid_argument for the rest.
// On success returns the whole content of the file; on failure the error.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path);

// Creates `path` (mode 0600) or truncates it, then writes all of `bytes`.
// A symbolic link at `path` is not followed (too_many_symbolic_link_levels)
// and anything but a regular file is left as it is (invalid_argument), so
// what another account planted there is never written through.
// On failure returns the error; the file may then hold a part of `bytes`.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                              std::string_view bytes);

enum class Links { Follow, Replace };

// Writes `bytes` to a new file beside `path` (mode 0600) and renames it over
// `path`, so readers see the old or the new content, never a part. With
// Links::Follow a symbolic link at `path` keeps pointing at the file it
// names, which is replaced; with Links::Replace the link itself is. On
// POSIX Links::Follow follows only the user's own links (owned by the
// effective user or root) to a file whose way is the user's alone
// (foreign_path_control): a link of another's at `path` is replaced as
// with Links::Replace, and a chain that leads through another's link or
// into a way others may change fails with permission_denied, writing
// nothing.
// An existing file's permission bits carry over to the new one.
// On failure returns the error and `path` is left as it was.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                std::string_view bytes,
                                                                Links links = Links::Follow);

// Creates `path` as an empty file of mode 0600 when nothing is there, so
// that a database SQLite then opens (and the journals it gives the mode of
// the database) is private. An existing entry is left as it is, and a link
// is not followed. Failures are left to the open that follows.
void ensure_private_file(const std::filesystem::path& path);

// Whether another account may change what lies in the directory `dir`
// (links followed). It is ours when owned by the effective user or by root
// and writable by no one else. Its group may write only when that is the
// effective group and nobody else can be in it: no other member in the
// group database and no other account of /etc/passwd with it as primary
// group (a user's private group; a group such as "users" is refused).
// Windows has no such bits, and its directories count as ours here (the
// owlery gets an access list of its own, make_private_dir).
// On success returns "" for ours, else what opens it to others, for a
// person: "owner uid 65534, group 65534, mode 0755: owned by another user".
// On failure (it cannot be looked at) the error.
[[nodiscard]] std::expected<std::string, std::error_code> foreign_control(
    const std::filesystem::path& dir);

// foreign_control of the entry at `path` itself, a symbolic link there told
// rather than followed, in one look through the held directory it lies in.
// On success returns nullopt for a link, else what foreign_control returns.
// On failure (it cannot be looked at, as when missing) the error.
[[nodiscard]] std::expected<std::optional<std::string>, std::error_code> entry_control(
    const std::filesystem::path& path);

// An entry on the way to a directory through which another account may
// change what lies there: `entry` as the walk reached it (absolute, links
// resolved), and `problem` as foreign_control words it.
struct ForeignEntry {
  std::filesystem::path entry;
  std::string problem;
};

enum class Missing { Leave, Create };

// Whether another account may change what `base`/`below` names by changing
// the way to it, as sshd's StrictModes judges a home. The path is made
// absolute for the walk alone and followed an entry at a time from the
// root, each entry looked at without following it:
// - every entry on the way, a directory or a symbolic link, belongs to the
//   effective user or root; a link is then followed, its target walked the
//   same way (at most 40 links, else too_many_symbolic_link_levels);
// - a directory above `base` is writable by no one else unless it is
//   sticky (as /tmp), where others cannot rename or remove an entry that is
//   not theirs;
// - `base` and every directory below it down to `below`'s last are
//   writable by no one else, sticky or not (foreign_control's rule).
// With Missing::Create a missing directory is made here (mode 0700), then
// looked at again as any other; with Missing::Leave the walk ends at it,
// as nothing below it can be changed or read. The last entry may be a file.
// On Windows only the last entry is judged, by foreign_control (an access
// list there is not walked); Missing::Create then makes the path with
// create_dir_all.
// On success returns nullopt when the whole way is ours, else the first
// entry that is not. On failure (an entry cannot be looked at or made, one
// on the way is no directory) the error.
[[nodiscard]] std::expected<std::optional<ForeignEntry>, std::error_code> foreign_path_control(
    const std::filesystem::path& base, const std::filesystem::path& below, Missing missing);

// foreign_path_control, the directories of the walk opened one from the
// other without following a link and judged by what each descriptor shows;
// then, when the whole way is ours, `base` and base/below (when they are
// directories) are held open for the rest of the process, so that what was
// checked is what is used: the opens of these helpers under either path go
// through the descriptor held (openat), those of the database layer through
// held_name, and a rename or a tree planted at the path afterwards changes
// nothing they open.
// A path held already is held anew, the old descriptor kept for the
// connections that use it. With Missing::Leave, a base/below whose way ends
// at `base` or above it (missing, in a directory that others may write, as
// /tmp) is held as missing: held_name then gives a name no file has, so
// that what another account makes there after the check is never opened.
// On Windows nothing is held and the opens go by path, checked as
// foreign_path_control checks it there.
// On success and on failure as foreign_path_control.
[[nodiscard]] std::expected<std::optional<ForeignEntry>, std::error_code> hold_checked_dir(
    const std::filesystem::path& base, const std::filesystem::path& below, Missing missing);

// Whether `dir` itself is held by hold_checked_dir (as a directory, not as
// missing) and the way to it still
// leads there: walked again when it was last walked a second ago or more, so
// that a process that runs long notices a move within a second, and one
// that runs briefly walks once. False on Windows.
bool holds_checked_dir(const std::filesystem::path& dir);

// Whether `path` lies in a directory held by hold_checked_dir to which the
// way no longer leads (walked again as holds_checked_dir walks it): it was
// renamed, replaced, or is no longer ours. False for a path in no held
// directory, and on Windows.
bool held_dir_moved(const std::filesystem::path& path);

// The name that opens `path` through the held directory it lies in, the
// deepest such: "/proc/self/fd/N/<the rest>" on Linux; `path` itself when
// none holds it (and always on Windows). A held directory whose way has
// moved keeps giving its descriptor: the file checked, not the one now at
// the path.
std::filesystem::path held_name(const std::filesystem::path& path);

// The call that SQLite's unix layer makes by `name` ("open", "stat",
// "lstat", "access", "unlink"; as its xSetSystemCall names them), with the
// same arguments and results, but that takes a name held_name gave as the
// same file relative to the held descriptor (openat), without the walk
// through /proc. Every other name goes to the system call itself.
// nullptr for any other call, and on Windows.
using SystemCall = void (*)();
SystemCall held_system_call(std::string_view name);

// Closes what hold_checked_dir holds at `dir` or below it, for a process
// done with that tree (a sandbox removed): nothing opened through it may be
// in use any more. Nothing on Windows.
void release_held_dirs(const std::filesystem::path& dir);

// How to make `dir` (not followed when a link) ours again, for the message
// that refuses it.
std::string how_to_make_private(const std::filesystem::path& dir);

// Makes `dir`, an existing directory, reachable by this user alone where the
// platform's defaults may let others in: on Windows an access list that
// grants the user alone and inherits nothing; nothing on POSIX, where
// create_dir_all's 0700 does it. On failure returns the error.
[[nodiscard]] std::expected<void, std::error_code> make_private_dir(
    const std::filesystem::path& dir);

// The file that replace_file(path) writes: `path` itself, or the file its
// chain of symbolic links ends in (which need not exist yet). On failure
// returns the error: too_many_symbolic_link_levels after more than 40 links.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> replacement_target(
    const std::filesystem::path& path);

}  // namespace qel

#endif  // QEL_PLATFORM_FILES_H_
