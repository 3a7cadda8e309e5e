// ThreadSanitizer's defaults for the programs that load GTK and WebKit (linked into them only in
// the ThreadSanitizer build): the accesses those uninstrumented libraries make through the
// sanitizer's interceptors are not checked, their locks and the project's own accesses still
// are. Why, in tsan.supp beside this file. TSAN_OPTIONS can still override it.
extern "C" const char* __tsan_default_options();

extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
