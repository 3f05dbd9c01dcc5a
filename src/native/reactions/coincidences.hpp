// Area reactions (src/native/reactions/): the coincidence search of reaction
// channels over the hits of several detectors. Uses common (the thread
// split). Like everything under src/native, no Python.
//
// A channel is a list of particle slots; each slot draws its hit from one
// candidate set (the hits of one detector under one species hypothesis).
// Per event and channel every assignment of distinct hits to the slots is
// formed (slots of the same set take hits in increasing order, so that a
// set of identical particles is formed once), the energy windows of the
// slots and the momentum-sum cut are applied, and one assignment is kept:
// the one with the smallest |sum p| (the first formed on a tie), or a
// uniformly random one from a generator seeded by (seed, event key,
// channel). Channels are searched in their order; the hits of a coincidence
// of an exclusive channel are not offered to the channels after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ionarc::reactions {

struct CandidateSet {
    int detector = 0;                    // hits of one detector share indices
    const double *pz = nullptr, *px = nullptr, *py = nullptr, *ke = nullptr;  // per hit of the detector
    const std::uint8_t *ok = nullptr;    // 1 where the hypothesis holds
};

struct Slot {
    int set = 0;
    bool in_sum = true;
    double e_lo = -1e300, e_hi = 1e300;  // eV
};

struct Channel {
    std::vector<Slot> slots;
    double max_sum = 1e300;              // a.u., the largest |sum p| over the in_sum slots
    bool random = false;
    bool exclusive = false;
    std::uint64_t max_work = 1u << 22;   // (partial) assignments formed per event; beyond, the event has none
};

struct ChannelResult {
    std::vector<std::int64_t> event;     // index of the event
    std::vector<std::int64_t> hit;       // per row, per slot: hit index in its detector's flat arrays
    std::vector<double> sum;             // per row: pz, px, py of the sum
    std::vector<std::int32_t> count;     // per row: assignments that passed the cuts
    std::int64_t over_work = 0;          // events that reached max_work
};

// `offsets[d]` holds the n_events + 1 hit offsets of detector d; `keys` the
// n_events event keys of the random choice.
std::vector<ChannelResult> search(std::int64_t n_events, const std::vector<const std::int64_t *> &offsets,
                                  const std::vector<CandidateSet> &sets, const std::vector<Channel> &channels,
                                  const std::int64_t *keys, std::uint64_t seed, unsigned threads);

// Checks of a description before the search (throws std::invalid_argument).
void check(std::size_t n_detectors, const std::vector<CandidateSet> &sets, const std::vector<Channel> &channels);

}  // namespace ionarc::reactions
