// A recorder's configuration file, /etc/lumarectix/NAME.conf for the service instance NAME:
// one "key = value" a line. Every key is the command-line option of the same name without its
// dashes (driver, device, folder, file-length, for, ...; lumarectix-record --help lists them),
// and its value is checked as that option's is. reconnect takes yes or no (yes unless given).
// '#' starts a comment anywhere outside quotes; a value in double or single quotes is taken
// without them (and may hold '#').
//
// A value is only ever the value of its option: the file cannot name a program, add an option
// or reach anything but what its keys mean.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lx {

// The options that the file's text stands for, in the command line's form ("--folder=DIR",
// ...). nullopt on an unknown key, a key given twice, a line without '=', a value its option
// refuses or driver and device together; *error names the line, the key and what is accepted.
std::optional<std::vector<std::string>> ConfigToArguments(const std::string& text,
                                                          std::string* error);

// Replaces "--config FILE" in args by the file's options, placed first so that the rest of the
// command line overrides them. nullopt when the file cannot be read (*error says why), is not a
// regular file, is larger than kMaxConfigBytes or is malformed; *error starts with its path.
constexpr size_t kMaxConfigBytes = 64 * 1024;
std::optional<std::vector<std::string>> ExpandConfigArgument(const std::vector<std::string>& args,
                                                             std::string* error);

}  // namespace lx
