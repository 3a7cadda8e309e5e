// ThreadSanitizer's defaults for the programs that load GTK and WebKit, and the tests' stand-in
// that talks over GIO's bus thread (linked into them only in the ThreadSanitizer build):
// ignore_noninstrumented_modules, why in tsan.supp beside this file.
// What it gives up: every access made inside code that is not instrumented goes unchecked, the
// ones it makes through the sanitizer's interceptors (memcpy, strlen...) too, and that code
// includes the C and C++ runtimes. In these programs the project's own strings are therefore
// checked only where the compiler inlined the work (reading a size or a character, short copies);
// whatever libstdc++'s out-of-line string code does (assigning, appending, growing) is not.
// Locks and other synchronisation still count, and every other program keeps the full checks.
// TSAN_OPTIONS can still override it.
extern "C" const char* __tsan_default_options();

extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
