#pragma once
// Filled in by its subsystem; see platform.h.
