#include "qel/error.h"

namespace qel {

FatalError::FatalError(std::string_view fixed_text, std::string_view cause)
    : std::runtime_error(std::string(fixed_text) + ": " + std::string(cause)) {}

namespace {

// A stable name for the kind of a system error, for a person to search for.
// The error's portable condition decides, so a Windows code (the system
// category under mingw) and an errno value of the same kind share a name.
std::string_view error_kind(const std::error_code& ec) {
  // Codes that have no portable counterpart keep their own category, and their numbers must not be
  // compared with errc values: the same number can mean something else there. They leave as
  // "Other" before the switch.
  std::error_condition condition = ec.default_error_condition();
  if (condition.category() != std::generic_category()) return "Other";
  switch (static_cast<std::errc>(condition.value())) {
    case std::errc::no_such_file_or_directory: return "NotFound";
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return "PermissionDenied";
    case std::errc::file_exists: return "AlreadyExists";
    case std::errc::not_a_directory: return "NotADirectory";
    case std::errc::is_a_directory: return "IsADirectory";
    case std::errc::directory_not_empty: return "DirectoryNotEmpty";
    case std::errc::read_only_file_system: return "ReadOnlyFilesystem";
    case std::errc::no_space_on_device: return "StorageFull";
    case std::errc::file_too_large: return "FileTooLarge";
    case std::errc::filename_too_long: return "InvalidFilename";
    case std::errc::too_many_symbolic_link_levels: return "FilesystemLoop";
    case std::errc::cross_device_link: return "CrossesDevices";
    case std::errc::too_many_links: return "TooManyLinks";
    case std::errc::device_or_resource_busy: return "ResourceBusy";
    case std::errc::text_file_busy: return "ExecutableFileBusy";
    case std::errc::invalid_argument: return "InvalidInput";
    case std::errc::illegal_byte_sequence: return "InvalidData";
    case std::errc::interrupted: return "Interrupted";
    case std::errc::timed_out: return "TimedOut";
    case std::errc::not_enough_memory: return "OutOfMemory";
    case std::errc::function_not_supported:
    case std::errc::not_supported: return "Unsupported";
    case std::errc::resource_deadlock_would_occur: return "Deadlock";
    case std::errc::argument_list_too_long: return "ArgumentListTooLong";
    case std::errc::broken_pipe: return "BrokenPipe";
    case std::errc::connection_refused: return "ConnectionRefused";
    case std::errc::connection_reset: return "ConnectionReset";
    case std::errc::connection_aborted: return "ConnectionAborted";
    case std::errc::not_connected: return "NotConnected";
    case std::errc::address_in_use: return "AddrInUse";
    case std::errc::address_not_available: return "AddrNotAvailable";
    case std::errc::network_down: return "NetworkDown";
    case std::errc::network_unreachable: return "NetworkUnreachable";
    case std::errc::host_unreachable: return "HostUnreachable";
    // There is no label for operation_would_block: on Linux it has the same value as this one, and
    // a repeated case value does not compile.
    case std::errc::resource_unavailable_try_again: return "WouldBlock";
    case std::errc::operation_in_progress: return "InProgress";
    default: return "Other";
  }
}

}  // namespace

std::string describe_error(const std::error_code& ec) {
  // The number is the platform's own, not the portable one used to choose the kind. On Linux,
  // EACCES gives "Permission denied (os error 13, kind PermissionDenied)".
  return ec.message() + " (os error " + std::to_string(ec.value()) + ", kind " +
         std::string(error_kind(ec)) + ")";
}

std::string to_string(const IoError& e) {
  // An empty context must not leave a bare ": " at the start of the message.
  if (e.context.empty()) return describe_error(e.code);
  return e.context + ": " + describe_error(e.code);
}

std::string to_string(const AgentError& e) { return e.message; }

}  // namespace qel
