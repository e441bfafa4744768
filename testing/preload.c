// A library that a user could make a signed program load (LD_PRELOAD): once mapped, its code runs
// inside that program. It needs to do nothing to be refused.
int tavmin_test_preload_marker(void) { return 42; }
