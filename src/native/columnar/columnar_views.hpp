// Validation of input columns and reads of their views, shared by the
// kernels of this area (not part of the interface: see columnar_kernels.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "columnar/columnar_kernels.hpp"

namespace ionarc::columnar::detail {

// The offsets and nulls of event i of a view, reported under `name` as
// event number `event`.
void check_event(const EventView &v, std::int64_t i, const std::string &name, std::int64_t event);
void check_event(const CombinedView &v, std::int64_t i, const std::string &name, std::int64_t event);

// Entries of one map row, the first of equal keys only, in entry order.
void unique_entries(const MapView &m, std::int64_t row, std::vector<std::int64_t> &out);

}  // namespace ionarc::columnar::detail
