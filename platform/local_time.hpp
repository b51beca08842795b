#pragma once
// The local wall-clock time, as the console shows it.
#include <ctime>
#include <string>

namespace vx::local_time {

// `t` broken down in the local time zone.
std::tm at(std::time_t t);

// The time of day now, "HH:MM:SS".
std::string clock_now();

}  // namespace vx::local_time
