#pragma once

/// The offline assistant in one include: the engine, the period parser, the shop figures it reads and
/// the records it answers with.
#include "core/assistant/engine.hpp"
#include "core/assistant/periods.hpp"
#include "core/assistant/repository.hpp"
#include "core/assistant/types.hpp"
