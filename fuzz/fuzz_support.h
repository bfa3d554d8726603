// What the harnesses share: a check that turns a wrong outcome into a crash libFuzzer keeps, a reader
// of the input, names unique to this process, and the private namespaces the harnesses run in.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// An outcome the code does not document is a finding: say which and abort, so the input is kept.
#define FUZZ_CHECK(cond, ...)                                                          \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                         \
            std::fputc('\n', stderr);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

namespace fuzz {

// Takes values from the front of the input; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t u8() { return n_ > 0 ? (--n_, *p_++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    // Up to n bytes as they come (fewer at the end of the input).
    size_t take(void* out, size_t n) {
        const size_t k = n < n_ ? n : n_;
        std::memcpy(out, p_, k);
        p_ += k;
        n_ -= k;
        return k;
    }
    const uint8_t* rest() const { return p_; }
    size_t left() const { return n_; }

private:
    const uint8_t* p_;
    size_t n_;
};

// "/tsk-fuzz-<pid>-<tag>": a shared-memory name no other process uses.
inline std::string unique_shm_name(const char* tag) {
    return "/tsk-fuzz-" + std::to_string(getpid()) + "-" + tag;
}

// Enters private mount and network namespaces (fresh /var/lock and /dev/shm), so that names the
// input makes up can only reach this process's own objects and FIFO. Ends the process, saying why,
// when that is not possible. Call it from LLVMFuzzerInitialize, while there is one thread.
void isolate_or_exit();

}  // namespace fuzz
