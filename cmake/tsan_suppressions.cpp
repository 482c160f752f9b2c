// Linked into every test program of a ThreadSanitizer build. ThreadSanitizer adds
// these to any suppressions file named in TSAN_OPTIONS.
//
// _dl_deallocate_tls: when a thread has ended, glibc frees its dynamic TLS
// blocks later, in whichever thread next takes a stack from its cache, under
// a lock of its own that ThreadSanitizer does not see. A block the ended
// thread allocated (a library's destructor touching thread-local data while
// the library is unloaded on a thread of its own, say) then reads as a race
// between that malloc and the other thread's free. Only frames of the loader
// match.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }
