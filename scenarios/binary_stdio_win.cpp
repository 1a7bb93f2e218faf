// Linked into sync_prompt_render on Windows only. The C runtime opens the
// standard streams in text mode, which writes every line feed as CR LF;
// binary mode keeps the report and the skip line byte for byte as on POSIX.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const bool BINARY_STDIO = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace
