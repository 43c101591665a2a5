// The index forms measured against the segment files (see other_forms.cpp).
#pragma once

#include <cstddef>
#include <string>

int compareForms(const std::string& catalogPath, const std::string& work, size_t maxTracks);
