#pragma once
// What the subcommands share: their command lines on standard input, their
// replies on standard output, and the files and specs they are given.
#include <string>
#include <utility>
#include <vector>

namespace vx::direct_serve {

// A PEM file's text (at most 1 MiB); throws "PATH: no such file".
std::string read_pem_file(const std::string& path);

// One reply line on standard output.
void reply(const std::string& text);

// The words of a command line, split at white space.
std::vector<std::string> words_of(const std::string& line);

// "SUB=HOST:PORT" as {SUB, HOST:PORT}; throws "--route wants SUB=HOST:PORT".
std::pair<std::string, std::string> route_spec(const std::string& spec);

}  // namespace vx::direct_serve
