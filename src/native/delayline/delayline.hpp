// Area delayline (src/native/delayline/): hits from the pulse times of a
// delay-line anode, behind ionarc._delayline. May depend on: common and the
// standard library (with its threads). Like everything under src/native, no
// Python.
//
// Delay-line anodes: from the pulse times of the MCP and of the anode ends to
// hits (t, x, y). Plain C++, no Python.
//
// Conventions (the user guide draws them):
// - channel 0 is the MCP; layer l has the ends 1 + 2l ("1") and 2 + 2l ("2");
// - a hit at layer coordinate c (mm) reaches end 1 at t_mcp + S/2 + c/f and
//   end 2 at t_mcp + S/2 - c/f, f the scale factor (mm/ns) and S the time sum:
//   c = f/2 (t1 - t2) + offset, S = t1 + t2 - 2 t_mcp;
// - square anode: layers x, y along (1, 0) and (0, 1); hexagonal anode:
//   layers u, v, w along (1, 0), (1/2, s sqrt3/2), (-1/2, s sqrt3/2) with
//   s = hex_sense (-1 or +1), so that u - v + w = 0 for every point;
// - the image is the detector position less the centre, turned by the
//   rotation (counter-clockwise).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/no_init.hpp"

namespace ionarc::delayline {

constexpr int max_layers = 3;
constexpr int max_channels = 1 + 2 * max_layers;

// How a hit was built: a bit set, 0 = every signal seen and used.
enum Flag : std::int32_t {
    mcp_recovered = 1,         // MCP time from a complete layer (and, with two, their agreement)
    end_recovered = 2,         // one anode end from its layer's time sum
    two_ends_recovered = 4,    // two anode ends, of two layers
    layer_unused = 8,          // hexagonal: position from two layers, the third not used
    greedy = 16,               // chosen by the greedy fallback (conflict group too large)
    capped = 32,               // the event's candidate search stopped at a cap
    ambiguous = 64,            // another candidate explains the signals as well (a tie)
    three_ends_recovered = 128,  // hexagonal: the MCP and one end of each layer
    fewest_signals = 256,        // from the fewest signals that fix a hit, of pulses no other hit uses
};

struct Layer {
    double scale = 1.0;       // f, mm/ns
    double offset = 0.0;      // mm, added to the layer coordinate
    double sum_centre = 0.0;  // S0, ns
    double sum_half = 1.0;    // accepted |S - S0|, ns
    double end_lo[2] = {0.0, 0.0};  // window of (end time - MCP time), ns
    double end_hi[2] = {0.0, 0.0};
    // Optional correction of S0 over the layer coordinate: values at
    // table_lo + k (table_hi - table_lo) / (table_n - 1), linear between,
    // held at the ends.
    const double *table = nullptr;
    std::int64_t table_n = 0;
    double table_lo = 0.0, table_hi = 0.0;
};

struct Detector {
    int nlayers = 2;  // 2 square, 3 hexagonal
    Layer layer[max_layers];
    double mcp_radius = 1e300;  // mm, around the centre
    double dead_mcp = 0.0;      // ns
    double dead_anode = 0.0;    // ns
    double centre_x = 0.0, centre_y = 0.0;  // mm
    double rotation = 0.0;                   // rad
    // Hexagonal: the sense of the v and w layers, -1 for v, w along -60 and
    // -120 degrees, +1 for +60 and +120 degrees (u along 0 in both).
    double hex_sense = -1.0;
    double t_offset = 0.0;                   // ns added to the MCP time of a hit
    double mcp_tolerance = 1.0;  // ns: layers' MCP times agree within this
    double hex_tolerance = 1.0;  // mm: |u - v + w| accepted
    double recovery_cost = 1.0;  // score lost per reconstructed signal, beyond the signal itself
    int exact_limit = 64;        // conflict groups up to this many candidates searched exactly (<= 64)
    std::int64_t max_candidates = 4096;  // per event
    std::int64_t max_work = 1000000;     // combinations tried per event
    bool drop_ambiguous = false;         // leave out hits flagged ambiguous
};

// Pulse times of one channel: event i holds times[offsets[i] .. offsets[i+1]).
struct Channel {
    const double *times = nullptr;
    std::int64_t ntimes = 0;
    const std::int64_t *offsets = nullptr;  // nevents + 1 entries
};

struct Input {
    std::int64_t nevents = 0;
    Channel channel[max_channels];
};

struct Hits {
    Buffer<double> t, x, y, score;
    Buffer<std::int32_t> flag;
    Buffer<std::int64_t> offsets;  // nevents + 1
    Buffer<std::uint8_t> capped;   // per event: the search stopped at a cap
    std::int64_t nonfinite = 0;    // candidates left out because t, x or y was not finite
    std::int64_t ambiguous = 0;    // hits left out as ambiguous (drop_ambiguous)
};

// A candidate hit: the pulse used on each channel (-1 none).
struct Candidate {
    double t = 0, x = 0, y = 0, score = 0;
    double tie = 0;  // in [0, 1): settles exact ties of score, from t, x, y alone
    std::int32_t flag = 0;
    std::int32_t signal[max_channels];
};

// Thrown for a bad detector or input; the message names what and where.
struct InputError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

int channel_count(const Detector &d);
void check_detector(const Detector &d);
// Offsets within the times, times finite and nondecreasing per event (the
// events of each channel split over `threads`; the first fault in channel
// and event order is reported).
void check_input(const Detector &d, const Input &in, const char *const *channel_names, unsigned threads = 1);

Hits reconstruct(const Detector &d, const Input &in, unsigned threads);

// Every candidate of event `event` and which of them the choice keeps.
void candidates(const Detector &d, const Input &in, std::int64_t event, std::vector<Candidate> &out,
                std::vector<char> &chosen);

// Calibration sample: per MCP pulse (in event order) and layer, the two end
// times less the MCP time where each end has exactly one pulse in its
// window, NaN otherwise. Columns: layer l end e at out[2l + e].
struct Sample {
    std::vector<double> mcp;
    std::vector<double> end[2 * max_layers];
};
Sample sample(const Detector &d, const Input &in);

}  // namespace ionarc::delayline
