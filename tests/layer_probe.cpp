// A source of one layer, as the layer tests compile it: it includes the one
// header that QEL_PROBE_HEADER names, against the include directories of the
// target it stands for.
#include QEL_PROBE_HEADER

int main() { return 0; }
