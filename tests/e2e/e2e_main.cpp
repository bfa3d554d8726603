// The e2e test program's entry: every test runs in a private namespace where the machine allows it
// (isolation.h), so the suite passes beside a running server and beside another test run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "harness.h"
#include "isolation.h"

namespace {

// Outside a private namespace the tests would use the machine's own FIFO path and port: they run
// only when both are free and /var/lock is writable, and otherwise skip, saying why.
class SharedMachineGate : public ::testing::Environment {
public:
    void SetUp() override {
        if (e2e::isolated()) return;
        if (auto ok = e2e::preconditions_ok(); !ok) GTEST_SKIP() << "not isolated: " << ok.message();
        if (access("/var/lock", W_OK) != 0)
            GTEST_SKIP() << "not isolated, and /var/lock is not writable: " << std::strerror(errno);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no namespace.
    if (!::testing::GTEST_FLAG(list_tests)) e2e::isolate_or_explain();
    ::testing::AddGlobalTestEnvironment(new SharedMachineGate);
    return RUN_ALL_TESTS();
}
