#pragma once

/// The offline assistant in one include: the engine, the period parser, the shop figures it reads, the
/// records it answers with and the confirmed chat link of a reminder.
#include "core/assistant/engine.hpp"
#include "core/assistant/periods.hpp"
#include "core/assistant/repository.hpp"
#include "core/assistant/types.hpp"
#include "core/assistant/whatsapp.hpp"
