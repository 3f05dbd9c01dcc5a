// Species hypotheses attached to a whole column of events (list<HIT>).
//
// The column arrives as the levels of ionarc.columnar and is checked by its
// validator (offsets, buffer sizes, nulls in t, x, y). Every hit of every
// event is inverted under every species; the result is the hits' new `as_`
// map as Arrow buffers (one entry per species whose cuts the hit passes and
// whose inversion has a solution, in species order), per chunk of the input.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "columnar/columnar_kernels.hpp"
#include "spectrometer/spectrometer.hpp"

namespace ionarc::spectrometer {

// The new `as_` column of one input chunk: a map per hit of the hits
// [first_hit, first_hit + hits) of the chunk's hit array, the range its
// events cover.
struct AttachedChunk {
    std::int64_t first_hit = 0, hits = 0;
    columnar::Vec<std::int32_t> map_offsets;  // hits + 1
    columnar::Vec<std::int32_t> key_offsets;  // entries + 1
    columnar::Vec<char> key_bytes;
    columnar::Vec<double> pz, px, py, ke;
};

struct Attached {
    std::vector<AttachedChunk> chunks;
    // Per species, the hits by status (ok, outside, no_solution, node, invalid).
    std::vector<std::array<std::int64_t, status_count>> counts;
};

// Throws columnar::InputError for a damaged column (naming the column and
// the event) and std::overflow_error when a chunk's maps outgrow 32-bit offsets.
Attached attach(const columnar::Chunks<columnar::EventLevels> &events, const std::vector<Solver> &species,
                unsigned threads);

}  // namespace ionarc::spectrometer
