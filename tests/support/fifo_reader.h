// A control FIFO at a temporary path, and a reader held open the way the server holds its own:
// for tests of the producer side that play the server's end of the FIFO.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testsupport {

class FifoWithReader {
protected:
    // Creates /tmp/teskimgnet-ut-TAG-XXXXXX/ctl.
    void make_fifo(const std::string& tag) {
        std::string tmpl = "/tmp/teskimgnet-ut-" + tag + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fifo_ = dir_ + "/ctl";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    void open_reader() {
        reader_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK);  // never at end-of-file, like the server
        ASSERT_GE(reader_, 0);
    }
    void close_reader() {
        if (reader_ >= 0) close(reader_);
        reader_ = -1;
    }
    // Closes the reader and removes the FIFO with its directory.
    void remove_fifo() {
        close_reader();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string dir_, fifo_;
    int reader_ = -1;
};

}  // namespace testsupport
