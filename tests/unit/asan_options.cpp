// Under AddressSanitizer, an allocation that fails returns null as the C library's does, instead of
// ending the test program: the tests that take memory away (the reply buffer's -10) check the
// server's own answer to a null.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESKIMGNET_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESKIMGNET_ASAN 1
#endif

#ifdef TESKIMGNET_ASAN
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
