#pragma once
// The heap bytes a benchmark program holds right now: linking
// bench/heap_bytes.cpp replaces the program's operator new and delete with
// ones that count what malloc gave out.

#include <cstdint>

std::int64_t live_heap_bytes();
