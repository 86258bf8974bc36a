// Linked into every program that starts Qt under the leak checker. Font configuration keeps caches
// for the life of the process and never frees them: not ours to fix, and not a leak that grows.

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
