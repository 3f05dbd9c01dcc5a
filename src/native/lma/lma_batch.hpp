// Reading the events of an LMA file in batches: plain C++, no Python.
//
// A BatchFile holds an open file descriptor and a bounded read window.  For
// each batch the caller first plans it (counts the next events, checking
// every record with the format's rules, without keeping any value), then
// allocates the output arrays for exactly that many events and fills them in
// one pass.  Memory is the window (at most kMaxWindow bytes) plus the
// caller's arrays, whatever the size of the file (and, for the whole
// process, at most kKeptWindows windows kept for reuse); the planning pass usually
// finds the batch's bytes still in the window when the filling pass starts.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/no_init.hpp"
#include "lma/lma_format.hpp"

namespace ionarc {
namespace lma {

constexpr std::size_t kMinWindow = std::size_t(64) << 10;
constexpr std::size_t kMaxWindow = std::size_t(8) << 20;

// Memory for read windows, shared by every file of the process: a window
// given back when its file is closed (or its piece of a batch is done)
// serves the next file, so that its pages are not requested, zeroed and
// faulted in again for every file.  At most kKeptWindows wait for reuse.
// reuse_bytes gives `size` bytes of unspecified content; recycle_bytes takes
// any vector (an empty one is ignored).  Thread-safe.  Fresh memory is not
// zeroed: only the pages that a read fills are faulted in (a pulse batch reads
// 1 MiB of each 8 MiB window), and several files read at once by a run's
// workers do not fault in and zero the whole windows of every file.
constexpr std::size_t kKeptWindows = 4;
using Bytes = Buffer<unsigned char>;
Bytes reuse_bytes(std::size_t size);
void recycle_bytes(Bytes&& bytes);

// A source over a file descriptor, read with pread through a window.  The
// file ends at `end` (its size when opened); bytes past it are never read.
class FdSource {
public:
    FdSource() = default;
    FdSource(int fd, std::int64_t end, std::size_t capacity);

    std::size_t read(unsigned char* scratch, std::size_t size, std::size_t count, const unsigned char*& data) {
        const std::int64_t want = static_cast<std::int64_t>(size * count);
        if (pos_ >= win_ && pos_ + want <= win_ + static_cast<std::int64_t>(len_)) {
            data = buf_.data() + (pos_ - win_);
            pos_ += want;
            return count;
        }
        return read_slow(scratch, size, count, data);
    }
    std::size_t skip_items(std::size_t size, std::size_t count) {
        const std::int64_t left = pos_ < end_ ? end_ - pos_ : 0;
        const std::int64_t want = static_cast<std::int64_t>(size * count);
        const std::size_t whole = static_cast<std::size_t>(left) / size;
        pos_ += want < left ? want : left;
        return whole < count ? whole : count;
    }
    int seek(std::int64_t offset, int whence) {
        const std::int64_t target = whence == SEEK_SET ? offset : pos_ + offset;
        if (target < 0) return -1;
        pos_ = target;
        return 0;
    }
    int seek_end(std::int64_t& size) {
        pos_ = end_;
        size = end_;
        return 0;
    }
    std::int64_t tell() const { return pos_; }
    // The window's bytes from file offset `at` on (`avail` of them), or null
    // when the window does not hold `at`.
    const unsigned char* held(std::int64_t at, std::int64_t& avail) const {
        if (at < win_ || at >= win_ + static_cast<std::int64_t>(len_)) return nullptr;
        const std::int64_t stop = std::min(win_ + static_cast<std::int64_t>(len_), end_);
        if (at >= stop) return nullptr;
        avail = stop - at;
        return buf_.data() + (at - win_);
    }
    // Makes the window hold [at, at + bytes) (clipped to the end), reading
    // it from `at` when it does not yet.
    void cover(std::int64_t at, std::int64_t bytes) {
        const std::int64_t stop = at + std::min(bytes, end_ > at ? end_ - at : 0);
        if (!(at >= win_ && stop <= win_ + static_cast<std::int64_t>(len_))) load(at);
    }
    // The bytes [from, to) into `into`, whose first byte is then byte `base`
    // of the file: the window's memory itself when it holds them (with the
    // bytes it holds before `from`; the window is then empty), else read
    // (base == from).  Returns the bytes delivered from `base`: fewer than
    // to - base only when the file was cut.
    std::size_t take(std::int64_t from, std::int64_t to, Bytes& into, std::int64_t& base);
    // File offset just past the bytes the window holds.
    std::int64_t loaded_end() const { return win_ + static_cast<std::int64_t>(len_); }
    std::int64_t end() const { return end_; }
    // The bytes a load reads at most: the window's size, or less (see
    // limit_reads).
    std::size_t capacity() const { return std::min(buf_.size(), read_size_); }
    // Loads read at most `bytes` (at least kMinWindow) from now on.
    void limit_reads(std::size_t bytes) { read_size_ = std::max(bytes, kMinWindow); }
    int os_error() const { return errno_; }
    // The window's memory, for recycle_bytes; the window is then empty.
    Bytes release_memory() {
        len_ = 0;
        win_ = 0;
        return std::move(buf_);
    }
    // The end of the file as it is now: a file cut since it was opened (or
    // since the window was read) ends at its new size, and the window no
    // longer holds the bytes that the cut removed.
    void refresh();

private:
    std::size_t read_slow(unsigned char* scratch, std::size_t size, std::size_t count, const unsigned char*& data);
    void load(std::int64_t at);

    int fd_ = -1;
    std::int64_t end_ = 0;
    Bytes buf_;
    std::int64_t win_ = 0;  // file offset of buf_[0]
    std::size_t len_ = 0;   // bytes held
    std::size_t read_size_ = SIZE_MAX;  // bytes a load reads at most
    std::int64_t pos_ = 0;
    int errno_ = 0;
};

// How opening a file went.
struct OpenStatus {
    enum Kind { ok, os, not_regular, header } kind = ok;
    int os_error = 0;  // errno, for kind os
    Error error;       // for kind header
};

class BatchFile {
public:
    BatchFile() = default;
    ~BatchFile();
    BatchFile(const BatchFile&) = delete;
    BatchFile& operator=(const BatchFile&) = delete;

    // Open `path` (a file-system path) and read its header.
    OpenStatus open(const std::string& path);
    void close();
    bool is_open() const { return fd_ >= 0; }

    const Header& header() const { return header_; }
    std::int64_t size() const { return size_; }
    // Offset of the next event record (pos_begin before the first batch).
    std::int64_t position() const { return pos_; }
    // Reads of at most `bytes` from now on (the read window's size when
    // larger): windows that a core's cache holds while their records are
    // planned and then decoded.
    void limit_reads(std::size_t bytes) { in_.limit_reads(bytes); }

    // Count the events of the next batch: up to max_events records from the
    // current position, each checked.  A damaged record ends the count; its
    // error is returned once no good event is left before it.  With
    // `in_window`, the count also ends (after one record at least) before the
    // records run past the read window, which then starts at or before the
    // current position: the batch is decoded from the bytes read once.  With
    // max_bytes >= 0 the count also ends before the records' bytes exceed
    // max_bytes, after one record at least unless `more` (the count goes on
    // a batch planned before, and may end at once).
    // With `starts`, the offset of every record counted is appended to it,
    // then the offset just past the last.
    std::int64_t plan(std::int64_t max_events, Error& damage, bool in_window = false, std::int64_t max_bytes = -1,
                      bool more = false, std::vector<std::int64_t>* starts = nullptr);

    // The events planned, taken as they are: the bytes [from, to) of the file
    // go to `into` (the read window's own memory when it holds them, then
    // `into`'s memory becomes the window; else read anew) with `base` the
    // offset of into[0] (at or before `from`), and the position moves to
    // `to`.  Returns the bytes delivered from `base`: fewer than to - base
    // only when the file was cut since the plan.
    std::size_t take_planned(std::int64_t from, std::int64_t to, Bytes& into,
                             std::int64_t& base);
    // The events taken from `record` on are dropped: the file was cut there
    // since it was planned, which damaged that record with `e`.  The next
    // plan starts there (and reports it unless the file changed again).
    void cut_at(std::int64_t record, Error e) {
        const std::int64_t end_then = in_.end();
        in_.refresh();
        e.os_error = in_.os_error();
        damaged_ = true;
        damage_ = e;
        pos_ = record;
        planned_ = 0;
        (void)end_then;
    }

    // Decode `count` events (at most what plan returned) from the current
    // position.  outs[i] is the (count x nsamples) output of used channel i,
    // or null when that channel is not kept; tags and offsets receive count
    // values.  An output with clear[i] set may hold anything: each of its
    // rows is zeroed just before its event is placed, while it is in cache.
    // Other outputs must be zero already (memory fresh from the system,
    // whose pages untouched by any partial pulse then stay unallocated).
    // Moves past the events and returns how many were decoded: fewer than
    // `count` only when the file was cut or changed since it was planned.
    // Then, as in plan, the events before the cut are kept, and the error of
    // the record it damaged (the position now) is returned in `damage` once
    // no good event is left before it; a cut between records is an end.
    template <class T>
    std::int64_t fill(std::int64_t count, T* const* outs, const bool* clear, std::int32_t* tags,
                      std::int64_t* offsets, Error& damage);

    // Decode `count` events (at most what plan returned) from the current
    // position into `sink` (see lma_format.hpp), which also has
    // begin_event(k), called before event k (and the values of an event
    // that then fails are to be dropped).  Returns, moves and reports as
    // fill does.
    template <class Sink>
    std::int64_t decode(std::int64_t count, Sink& sink, std::int32_t* tags, std::int64_t* offsets, Error& damage);

private:
    // A file cut since the last plan (its end now before `end_then`) may
    // have lost the damaged record at which that plan stopped: the next plan
    // checks the file as it is now rather than report that record.
    void forget_stale_damage(std::int64_t end_then) {
        if (in_.end() < end_then) {
            damaged_ = false;
            damage_ = Error{};
        }
    }
    // The end of a decode or fill of `count` events (clamped to the plan)
    // that stopped after `k` of them at `at`, with `e` the error that stopped
    // it, if any; `end_at_plan` is the file's end before the pass began.
    std::int64_t finish_pass(std::int64_t count, std::int64_t k, std::int64_t at, Error e, std::int64_t end_at_plan,
                             const std::int64_t* offsets, Error& damage) {
        forget_stale_damage(end_at_plan);
        if (e) {
            // Only a file that changed since it was planned gets here. The
            // events before the damaged record stand; the next plan reports it.
            e.os_error = in_.os_error();
            damaged_ = true;
            damage_ = e;
            planned_ = 0;
            pos_ = offsets[k];
            if (k == 0) damage = e;
            return k;
        }
        pos_ = at;
        planned_ = k < count ? 0 : planned_ - count;
        return k;
    }

    int fd_ = -1;
    Header header_;
    std::int64_t size_ = 0;
    std::int64_t pos_ = 0;
    std::int64_t planned_ = 0;  // events planned and not yet filled
    bool damaged_ = false;      // plan stopped at a damaged record ...
    Error damage_;              // ... which fails like this
    FdSource in_;
};

template <class Sink>
std::int64_t BatchFile::decode(std::int64_t count, Sink& sink, std::int32_t* tags, std::int64_t* offsets,
                               Error& damage) {
    // The rules of fill, with a sink of any kind.
    damage = Error{};
    if (count > planned_) count = planned_;
    const std::int64_t end_at_plan = in_.end();
    in_.refresh();  // a file cut since the plan: its bytes are read anew
    in_.seek(pos_, SEEK_SET);
    std::int64_t at = pos_;
    Error e;
    std::int64_t k = 0;
    for (; k < count; ++k) {
        if (at >= in_.end()) break;  // cut at a record's start: the file ends here
        sink.begin_event(k);
        offsets[k] = at;
        e = check_event(header_, at);
        if (!e) e = decode_event(in_, header_, sink, at, tags[k]);
        if (e) break;
    }
    return finish_pass(count, k, at, e, end_at_plan, offsets, damage);
}

extern template std::int64_t BatchFile::fill<double>(std::int64_t, double* const*, const bool*, std::int32_t*,
                                                     std::int64_t*, Error&);
extern template std::int64_t BatchFile::fill<float>(std::int64_t, float* const*, const bool*, std::int32_t*,
                                                    std::int64_t*, Error&);

}  // namespace lma
}  // namespace ionarc
