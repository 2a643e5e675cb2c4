/*
 * Program title and brand word, shared as compile-time string constants.
 */
#pragma once

inline constexpr const char* kProgramTitle = "zavoTerminal V3.25";
inline constexpr const char* kBrandWord = "ZAVO";
