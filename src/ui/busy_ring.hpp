#pragma once

#include "ui/velto/busy_ring.hpp"

namespace qor::ui {

// Callers outside the kit that still name the ring without its namespace.
using velto::BusyRing;

} // namespace qor::ui
