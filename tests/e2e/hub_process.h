// teskimgnet-hub as a child process for the end-to-end tests that put it between clients and the
// server: native front only, on its default port.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "harness.h"

namespace e2e {

inline constexpr int kHubPort = 2003;

// The hub, ready once its native port accepts.
class HubProcess {
public:
    ~HubProcess() { stop(); }

    // logged: with TESKIMGNET_LOG=1, the event lines on stderr.
    ::testing::AssertionResult start(std::vector<std::string> extra = {}, bool logged = false) {
        std::vector<std::string> argv{TESKIMGNET_HUB_BIN, "--http", "none", "--linger", "200"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto env = [logged] {
            if (logged) setenv("TESKIMGNET_LOG", "1", 1);
        };
        if (auto st = proc_.start(argv, {}, env); !st) return st;
        const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
        while (std::chrono::steady_clock::now() < deadline) {
            ClientConnection c;
            if (c.connect("127.0.0.1", kHubPort, 200).ok()) return ::testing::AssertionSuccess();
            if (!proc_.running()) break;
            std::this_thread::sleep_for(Ms(10));
        }
        const ProcessResult r = proc_.kill_and_reap();
        return ::testing::AssertionFailure() << "hub did not listen (" << r.describe() << "): " << r.err;
    }

    ProcessResult stop(Ms timeout = Ms(5000)) {
        if (!proc_.running()) return result_;
        proc_.send_signal(SIGTERM);
        result_ = proc_.wait(timeout);
        if (!result_.ended) result_ = proc_.kill_and_reap();
        return result_;
    }
    bool running() { return proc_.running(); }
    bool send_signal(int sig) { return proc_.send_signal(sig); }

private:
    ChildProcess proc_;
    ProcessResult result_;
};

}  // namespace e2e
