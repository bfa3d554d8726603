/*
 * Turns a failed e2e::isolate into process exit, so a harness calling this from its initializer
 * never reaches an input.
 */
#include "fuzz_support.h"

#include "isolation.h"

namespace fuzz {

void isolate_or_exit() {
    const std::string why = e2e::isolate();
    // An empty reason means isolation succeeded.
    if (why.empty()) return;
    std::fprintf(stderr, "fuzz: cannot enter private namespaces (%s); the harness would touch the "
                         "machine's own FIFO and shared-memory objects, so it does not run\n",
                 why.c_str());
    std::exit(2);
}

}  // namespace fuzz
