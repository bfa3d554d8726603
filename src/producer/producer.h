// The producer helper: create (or open) a POSIX shared-memory image, size and map it by the very
// byte-size and plane rules the server uses, announce it with one 292-byte record into the control
// FIFO, and withdraw it again.
//
//   SharedImage img;
//   std::string err;
//   if (img.create("/myimage", 0, 640, 480, 640, &err) != 0) ...;
//   memset(img.plane(0), 128, 640 * 480);
//   if (img.announce(&err) != 0) ...;
//   ... keep drawing into img.plane(0) ...
//   img.withdraw();  // or let the destructor do it
#pragma once

#include <string>

#include "teskimgnet.h"
#include "tesklib-excerpt.h"

class SharedImage {
public:
    SharedImage() = default;
    ~SharedImage();
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;
    SharedImage(SharedImage&& other) noexcept;
    SharedImage& operator=(SharedImage&& other) noexcept;

    // True when `name` can be announced: "/" followed by 1 to 254 characters, none of them "/" or a
    // zero byte, so that it fits the record's 256-byte field with its terminator. Else false with *err.
    static bool name_valid(const std::string& name, std::string* err);

    // Creates or opens the object `name` ("/NAME", one leading slash and no other), sets it to the
    // byte size of the type and dimensions and maps it shared. 0 on success; -1 with *err on failure.
    // A failure removes an object this call created. An object that existed before keeps its name,
    // and when the mapping fails after the resize it keeps the new size too (what a shrink cut off
    // is gone).
    int create(const std::string& name, U32 type, I32 dx, I32 dy, I32 pitch, std::string* err);

    // Writes the control record (this process's pid, the name, the descriptor, the image) with one
    // write into the FIFO at fifoPath, opened without blocking. 0; -1 with *err (no server running
    // when the FIFO is missing).
    int announce(std::string* err, const char* fifoPath = kTeskImgNetCtlPath) const;

    // Withdraws the image the way the server notices: closes the descriptor, removes the name and
    // unmaps. Safe to call twice.
    void withdraw();
    // The two halves of withdraw, for producers that keep one of them.
    void close_descriptor();
    void remove_name();

    bool valid() const { return base_ != nullptr; }
    // Start of plane i (0..2) in this process, or null for a plane the type lacks.
    U8* plane(int i) const;
    const img_layout_t& layout() const { return layout_; }
    // The descriptor as announced, with this process's plane addresses.
    image descriptor() const;
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

private:
    void release();

    std::string name_;
    int fd_ = -1;
    bool named_ = false;
    U8* base_ = nullptr;
    img_layout_t layout_{};
    U32 type_ = 0;
    I32 dx_ = 0, dy_ = 0, pitch_ = 0;
};
