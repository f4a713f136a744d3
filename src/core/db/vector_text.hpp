#pragma once

#include <string>
#include <vector>

// The text form of vector values bound to `$n::vector` parameters.
namespace quorvane::core::db {

// Shortest text that reads back as the same float, with ".0" added to whole numbers ("3.0");
// a non-finite value gives "null".
std::string float32_json_text(float value);
// "[1.0,0.5]" from the elements in order, each as float32_json_text.
std::string float32_vector_text(const std::vector<float>& values);

}  // namespace quorvane::core::db
