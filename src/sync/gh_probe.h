#ifndef QEL_SYNC_GH_PROBE_H_
#define QEL_SYNC_GH_PROBE_H_

namespace qel {

// Runs "gh --version" (found through PATH, all three streams on the null
// device), sleeps 500 ms once, then looks once without waiting: true when gh
// has ended with exit code 0 by then. A gh still running is terminated and
// reaped (false); one that cannot be started gives false at once. Nothing
// is written anywhere and no child outlives the call.
bool gh_available();

}  // namespace qel

#endif  // QEL_SYNC_GH_PROBE_H_
