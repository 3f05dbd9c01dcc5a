// Validation of input columns and reads of their views, shared by the
// kernels of this area (not part of the interface: see columnar_kernels.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/columnar_kernels.hpp"

namespace ionarc::columnar::detail {

// The offsets and nulls of event i of a view, reported under `name` as
// event number `event`.
void check_event(const EventView &v, std::int64_t i, const std::string &name, std::int64_t event);
void check_event(const CombinedView &v, std::int64_t i, const std::string &name, std::int64_t event);

// Equal keys; short ones (hypothesis names) compared without a call.
inline bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    bool same = true;
    for (std::size_t i = 0; i < a.size(); ++i) same &= a[i] == b[i];
    return same;
}

// Whether a key holds the separator of combined keys.
inline bool has_separator(std::string_view k, char separator) {
    if (k.size() > 16) return k.find(separator) != std::string_view::npos;
    bool found = false;
    for (char c : k) found |= c == separator;
    return found;
}

// Entries of one map row, the first of equal keys only, in entry order.
void unique_entries(const MapView &m, std::int64_t row, std::vector<std::int64_t> &out);

}  // namespace ionarc::columnar::detail
